// The OpenIGTLink wire format as far as the image source reads it: the 58-byte message header
// (header version 1, and version 2 with its extended header and metadata), the IMAGE content
// (72-byte image header, then the pixels) and the protocol's CRC-64 (ECMA-182).
// All numbers on the wire are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace igtlwire {

constexpr size_t kHeaderBytes = 58;
constexpr size_t kExtendedHeaderBytes = 12;
constexpr size_t kImageHeaderBytes = 72;
constexpr int kMaxImageSide = 4096;
// Larger bodies are taken for a broken stream rather than a message.
constexpr uint64_t kMaxBodyBytes = uint64_t{1} << 30;

// CRC-64 of ECMA-182 (polynomial 0x42F0E1EBA9EA3693, not reflected, start 0, no final xor),
// continued from crc; ISA-L's carry-less multiply folding.
uint64_t Crc64(const unsigned char* data, size_t size, uint64_t crc = 0);
// The same CRC table-driven, eight bytes a step: the reference Crc64 is checked against.
uint64_t Crc64ByTable(const unsigned char* data, size_t size, uint64_t crc = 0);

struct MessageHeader {
  uint16_t version = 0;
  std::string type;        // up to 12 characters
  std::string deviceName;  // up to 20 characters
  uint64_t timestamp = 0;  // seconds since 1970 in 32.32 fixed point; 0: not given
  uint64_t bodySize = 0;
  uint64_t crc = 0;
};

// Reads the 58 header bytes. False when the message cannot be framed: an unknown header
// version or an impossible body size (the stream cannot be followed past it).
bool ParseHeader(const unsigned char* bytes, MessageHeader* header);

// Where the content lies in a body: all of it for header version 1; after the extended header
// and before the metadata for version 2. False (with the reason) when the sizes do not add up.
bool ContentOfBody(const MessageHeader& header, const unsigned char* body, size_t* offset, size_t* size, std::string* reason);

struct ImageView {
  int width = 0, height = 0, components = 0;
  int scalarType = 3;       // the protocol's code: 2 int8, 3 uint8, 4 int16, 5 uint16, 6 int32, 7 uint32, 10 float32, 11 float64
  int scalarBytes = 1;
  bool bigEndian = true;    // of scalars wider than a byte
  float matrix[12] = {};    // the IMAGE matrix as sent: three direction columns scaled by the spacing, then the centre
  double spacing[2] = {0, 0};  // mm per column and per row
  // The matrix turns an image axis against its space axis: the largest component of the column
  // or row direction is negative (a flipped image in the sender's space). Not applied.
  bool flipped = false;
  const unsigned char* pixels = nullptr;  // rows of width * components scalars, first row first
};

// Reads an IMAGE content. True for what the source shows: any scalar type, 1, 3 or 4 components,
// one slice, the sub-volume covering the whole image, sides up to kMaxImageSide, and a content
// holding exactly the pixels its header announces; otherwise false with the reason.
bool ParseImage(const unsigned char* content, size_t size, ImageView* image, std::string* reason);

// The name of a scalar type code ("uint16"), "unknown" for none of the protocol's.
const char* ScalarTypeName(int type);
// Bytes of a scalar type; 0 for none of the protocol's.
int ScalarBytes(int type);

// The 32.32 timestamp as nanoseconds since 1970.
int64_t TimestampNanoseconds(uint64_t timestamp);

// Big-endian fields, as every number of the protocol is sent.
void Write16(unsigned char* p, uint16_t v);
void Write32(unsigned char* p, uint32_t v);
void Write64(unsigned char* p, uint64_t v);

// Writing, for tests and benchmarks: a header for a body (its CRC computed), and an IMAGE
// content (pixels: width * height * components scalars of scalarType, already in the byte order
// endian names: 1 big, 2 little).
void WriteHeader(unsigned char* bytes, uint16_t version, const std::string& type, const std::string& deviceName,
                 uint64_t timestamp, const unsigned char* body, uint64_t bodySize);
std::string ImageContent(int width, int height, int components, const unsigned char* pixels, double spacing = 1.0,
                         int scalarType = 3, int endian = 2);

}  // namespace igtlwire
