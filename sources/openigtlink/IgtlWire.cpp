/*
 * Converts between OpenIGTLink's big-endian bytes and host values, checking a received message in
 * stages. ParseHeader decides whether the message can be framed, ContentOfBody finds the content
 * inside the body, and ParseImage describes the pixels there without copying them. None of the
 * three compares the CRC, so the caller has to hold Crc64 of the body against the header's crc.
 * WriteHeader and ImageContent build messages in the opposite direction.
 */
#include "sources/openigtlink/IgtlWire.h"

#include <isa-l/crc64.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

namespace igtlwire {

namespace {

uint16_t Read16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t Read32(const unsigned char* p) {
  // The casts come before the shifts because a byte promotes to int, where a top byte of 0x80 or
  // more shifted by 24 would reach the sign bit.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}
uint64_t Read64(const unsigned char* p) {
  return static_cast<uint64_t>(Read32(p)) << 32 | Read32(p + 4);
}
float ReadFloat(const unsigned char* p) {
  const uint32_t bits = Read32(p);
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// A fixed-size text field, up to its first zero byte.
std::string Text(const unsigned char* p, size_t size) {
  // A field filled to its last character has no zero byte, so the size bounds the scan as well.
  size_t length = 0;
  while (length < size && p[length] != 0) ++length;
  return std::string(reinterpret_cast<const char*>(p), length);
}

// Table k holds the CRC of a byte followed by k zero bytes, so eight bytes fold in one step.
struct CrcTables {
  uint64_t t[8][256];
  CrcTables() {
    const uint64_t polynomial = 0x42F0E1EBA9EA3693ULL;
    for (int b = 0; b < 256; ++b) {
      uint64_t crc = static_cast<uint64_t>(b) << 56;
      for (int bit = 0; bit < 8; ++bit) crc = (crc & (1ULL << 63)) ? (crc << 1) ^ polynomial : crc << 1;
      t[0][b] = crc;
    }
    // Each table advances the one before by one more zero byte: shift the CRC left by 8 and fold
    // the byte that falls out through t[0].
    for (int k = 1; k < 8; ++k)
      for (int b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] << 8) ^ t[0][t[k - 1][b] >> 56];
  }
};

// The tables are built on the first call; C++ makes that initialization happen once even when
// threads arrive together.
const CrcTables& Tables() {
  static const CrcTables tables;
  return tables;
}

}  // namespace

const char* ScalarTypeName(int type) {
  switch (type) {
    case 2: return "int8";
    case 3: return "uint8";
    case 4: return "int16";
    case 5: return "uint16";
    case 6: return "int32";
    case 7: return "uint32";
    case 10: return "float32";
    case 11: return "float64";
    default: return "unknown";
  }
}

// ParseImage relies on the 0 to recognize a type code it must refuse.
int ScalarBytes(int type) {
  switch (type) {
    case 2: case 3: return 1;
    case 4: case 5: return 2;
    case 6: case 7: case 10: return 4;
    case 11: return 8;
    default: return 0;
  }
}

void Write16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void Write32(unsigned char* p, uint32_t v) {
  Write16(p, static_cast<uint16_t>(v >> 16));
  Write16(p + 2, static_cast<uint16_t>(v));
}
void Write64(unsigned char* p, uint64_t v) {
  Write32(p, static_cast<uint32_t>(v >> 32));
  Write32(p + 4, static_cast<uint32_t>(v));
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute allows the AVX instruction here without building the whole file for AVX, so
// callers must check that the processor has it first.
__attribute__((target("avx"))) static void ZeroUpperVectorHalves() {
  _mm256_zeroupper();
}
#endif

// Passing one call's result as the next call's crc continues the sum, so a body can be summed in
// pieces.
uint64_t Crc64(const unsigned char* data, size_t size, uint64_t crc) {
  // ISA-L starts from the complement of its seed and complements its result.
  const uint64_t result = ~crc64_ecma_norm(~crc, data, size);
#if defined(__x86_64__) || defined(__i386__)
  // ISA-L's wide-vector CRC returns with the vector registers' upper halves in use, and every
  // SSE instruction the thread runs after it (the fit of the frame just received) then ran up
  // to twice as slow.
  static const bool avx = __builtin_cpu_supports("avx");
  if (avx) ZeroUpperVectorHalves();
#endif
  return result;
}

uint64_t Crc64ByTable(const unsigned char* data, size_t size, uint64_t crc) {
  const CrcTables& tables = Tables();
  const auto& t = tables.t;
  while (size >= 8) {
    const uint64_t x = crc ^ Read64(data);
    // The first byte of the eight still has seven bytes after it and so uses t[7], while the last
    // uses t[0]. The running CRC is folded into the same eight bytes beforehand.
    crc = t[7][x >> 56] ^ t[6][(x >> 48) & 0xff] ^ t[5][(x >> 40) & 0xff] ^ t[4][(x >> 32) & 0xff] ^
          t[3][(x >> 24) & 0xff] ^ t[2][(x >> 16) & 0xff] ^ t[1][(x >> 8) & 0xff] ^ t[0][x & 0xff];
    data += 8;
    size -= 8;
  }
  while (size--) crc = (crc << 8) ^ t[0][(crc >> 56) ^ *data++];
  return crc;
}

// The caller must supply all 58 bytes. The fields are filled in even when the result is false, so
// the refused version and body size can be reported.
bool ParseHeader(const unsigned char* bytes, MessageHeader* header) {
  header->version = Read16(bytes);
  header->type = Text(bytes + 2, 12);
  header->deviceName = Text(bytes + 14, 20);
  header->timestamp = Read64(bytes + 34);
  header->bodySize = Read64(bytes + 42);
  header->crc = Read64(bytes + 50);
  return (header->version == 1 || header->version == 2) && header->bodySize <= kMaxBodyBytes;
}

bool ContentOfBody(const MessageHeader& header, const unsigned char* body, size_t* offset, size_t* size, std::string* reason) {
  if (header.version == 1) {
    *offset = 0;
    *size = header.bodySize;
    return true;
  }
  // The body must hold at least the extended header before its size fields are read.
  if (header.bodySize < kExtendedHeaderBytes) {
    *reason = "extended header missing";
    return false;
  }
  const uint64_t extended = Read16(body);
  const uint64_t metadataHeader = Read16(body + 2);
  const uint64_t metadata = Read32(body + 4);
  // The sizes are widened to 64 bits, so a metadata size near 4 GiB cannot wrap the sum. For a
  // body of 100 with sizes 12, 8 and 20, the content starts at 12 and is 60 bytes long. An
  // extended header longer than 12 bytes is accepted and skipped.
  if (extended < kExtendedHeaderBytes || extended + metadataHeader + metadata > header.bodySize) {
    *reason = "extended header sizes exceed the body";
    return false;
  }
  *offset = extended;
  *size = header.bodySize - extended - metadataHeader - metadata;
  return true;
}

bool ParseImage(const unsigned char* content, size_t size, ImageView* image, std::string* reason) {
  if (size < kImageHeaderBytes) {
    *reason = "image header missing";
    return false;
  }
  const int components = content[2];
  const int scalarType = content[3];
  const int width = Read16(content + 6), height = Read16(content + 8), slices = Read16(content + 10);
  const unsigned char* matrix = content + 12;
  const int offset[3] = {Read16(content + 60), Read16(content + 62), Read16(content + 64)};
  const int part[3] = {Read16(content + 66), Read16(content + 68), Read16(content + 70)};
  const int scalarBytes = ScalarBytes(scalarType);
  if (scalarBytes == 0) {
    *reason = "scalar type " + std::to_string(scalarType) + " (none of the protocol's)";
    return false;
  }
  if (components != 1 && components != 3 && components != 4) {
    *reason = std::to_string(components) + " components (1, 3 or 4 are shown)";
    return false;
  }
  if (slices != 1) {
    *reason = "3-D image of " + std::to_string(slices) + " slices";
    return false;
  }
  if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
    *reason = "size " + std::to_string(width) + " x " + std::to_string(height) + " (up to 4096 x 4096 is shown)";
    return false;
  }
  if (offset[0] || offset[1] || offset[2] || part[0] != width || part[1] != height || part[2] != slices) {
    *reason = "partial sub-volume";
    return false;
  }
  // The checks above cap this at 4096 x 4096 x 4 x 8 = 536870912 bytes. A 640 x 480 uint8 image
  // with one component needs 307200, so its content must be exactly 307272 bytes.
  const size_t pixelBytes = static_cast<size_t>(width) * height * components * scalarBytes;
  if (size != kImageHeaderBytes + pixelBytes) {
    *reason = "body size " + std::to_string(size) + " does not match its " + std::to_string(width) + " x " +
              std::to_string(height) + " x " + std::to_string(components) + " " + ScalarTypeName(scalarType) + " image";
    return false;
  }
  // Nothing is written to image until every check has passed.
  image->width = width;
  image->height = height;
  image->components = components;
  image->scalarType = scalarType;
  image->scalarBytes = scalarBytes;
  // Any code other than 2 is taken as big-endian. This concerns the pixels only; the matrix is
  // read as big-endian either way.
  image->bigEndian = content[4] != 2;  // 1 big, 2 little
  for (int k = 0; k < 12; ++k) image->matrix[k] = ReadFloat(matrix + 4 * k);
  // The matrix's first two columns are the row and column directions scaled by the spacing.
  image->flipped = false;
  for (int axis = 0; axis < 2; ++axis) {
    double sum = 0, largest = 0;
    for (int k = 0; k < 3; ++k) {
      const double v = image->matrix[3 * axis + k];
      sum += v * v;
      // The sign is kept while magnitudes are compared. A column of (0, -0.3, 0.4) has spacing 0.5
      // and largest 0.4, so it does not count as flipped; (0, -0.4, 0.3) does.
      if (std::fabs(v) > std::fabs(largest)) largest = v;
    }
    image->spacing[axis] = std::sqrt(sum);
    if (largest < 0) image->flipped = true;
  }
  // This points into the caller's buffer, so the view is valid only while that buffer stays
  // unchanged.
  image->pixels = content + kImageHeaderBytes;
  return true;
}

int64_t TimestampNanoseconds(uint64_t timestamp) {
  const int64_t seconds = static_cast<int64_t>(timestamp >> 32);
  const uint64_t fraction = timestamp & 0xffffffffULL;
  // The fraction is below 2^32, so its product with 10^9 fits in 64 bits. A fraction of 0x80000000
  // gives 500000000 ns; the shift rounds down.
  return seconds * 1000000000LL + static_cast<int64_t>((fraction * 1000000000ULL) >> 32);
}

void WriteHeader(unsigned char* bytes, uint16_t version, const std::string& type, const std::string& deviceName,
                 uint64_t timestamp, const unsigned char* body, uint64_t bodySize) {
  // Zeroing first pads short names. Longer ones are cut at 12 and 20 bytes, and a name that fills
  // its field has no terminator, which Text accepts.
  std::memset(bytes, 0, kHeaderBytes);
  Write16(bytes, version);
  std::memcpy(bytes + 2, type.data(), std::min<size_t>(type.size(), 12));
  std::memcpy(bytes + 14, deviceName.data(), std::min<size_t>(deviceName.size(), 20));
  Write64(bytes + 34, timestamp);
  Write64(bytes + 42, bodySize);
  // The CRC covers the body alone, not these header bytes.
  Write64(bytes + 50, Crc64(body, bodySize));
}

std::string ImageContent(int width, int height, int components, const unsigned char* pixels, double spacing,
                         int scalarType, int endian) {
  // The zero fill also supplies the off-diagonal matrix entries, the centre and the sub-volume
  // offsets.
  std::string content(kImageHeaderBytes, '\0');
  unsigned char* h = reinterpret_cast<unsigned char*>(&content[0]);
  Write16(h, 1);
  h[2] = static_cast<unsigned char>(components);
  h[3] = static_cast<unsigned char>(scalarType);
  h[4] = static_cast<unsigned char>(endian);
  h[5] = 1;  // RAS
  Write16(h + 6, static_cast<uint16_t>(width));
  Write16(h + 8, static_cast<uint16_t>(height));
  Write16(h + 10, 1);
  const float diagonal[3] = {static_cast<float>(spacing), static_cast<float>(spacing), 1.0f};
  for (int axis = 0; axis < 3; ++axis) {
    uint32_t bits;
    std::memcpy(&bits, &diagonal[axis], sizeof bits);
    // The index 3 * axis + axis picks floats 0, 4 and 8, the diagonal, at bytes 12, 28 and 44.
    Write32(h + 12 + 4 * (3 * axis + axis), bits);
  }
  // The sub-volume repeats the full size because ParseImage refuses a partial one.
  Write16(h + 66, static_cast<uint16_t>(width));
  Write16(h + 68, static_cast<uint16_t>(height));
  Write16(h + 70, 1);
  // An unknown scalar type counts as one byte per scalar, so a content that ParseImage must refuse
  // can still be built.
  content.append(reinterpret_cast<const char*>(pixels),
                 static_cast<size_t>(width) * height * components * std::max(1, ScalarBytes(scalarType)));
  return content;
}

}  // namespace igtlwire
