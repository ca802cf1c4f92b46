// The OpenIGTLink wire format read by the image source, against Debian's OpenIGTLink library
// as the independent writer: CRC-64, header version 1 and 2, IMAGE content and the reasons an
// image is not shown.
#include "sources/openigtlink/IgtlWire.h"

#include <igtlImageMessage.h>
#include <igtlStatusMessage.h>
#include <igtl_util.h>

#include <gtest/gtest.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace igtlwire;

const unsigned char* Bytes(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// A library-packed IMAGE message of a pattern; its bytes.
std::string LibraryImage(int width, int height, int components, float spacing, const char* device) {
  igtl::ImageMessage::Pointer message = igtl::ImageMessage::New();
  message->SetDimensions(width, height, 1);
  message->SetSpacing(spacing, spacing * 2, 1.0f);
  message->SetScalarTypeToUint8();
  message->SetNumComponents(components);
  message->SetDeviceName(device);
  message->SetTimeStamp(1767270896u, 0x40000000u);  // 2026-01-01 12:34:56.25 UTC
  message->AllocateScalars();
  unsigned char* pixels = static_cast<unsigned char*>(message->GetScalarPointer());
  for (int i = 0; i < width * height * components; ++i) pixels[i] = static_cast<unsigned char>(i * 7 + i / 253);
  message->Pack();
  return std::string(static_cast<const char*>(message->GetPackPointer()), message->GetPackSize());
}

// The CRC (ISA-L) against the table CRC and OpenIGTLink's own, from any start address.
TEST(IgtlWireTest, Crc64IsEcma182AndMatchesTheLibrary) {
  const std::string check = "123456789";
  EXPECT_EQ(Crc64(Bytes(check), check.size()), 0x6C40DF5F0B497347ULL);
  EXPECT_EQ(Crc64ByTable(Bytes(check), check.size()), 0x6C40DF5F0B497347ULL);
  std::mt19937 random(5);
  std::vector<unsigned char> data(1000003);
  for (unsigned char& b : data) b = static_cast<unsigned char>(random());
  // Every tail length of the eight-byte steps and of ISA-L's folding blocks, a frame-sized
  // block, each from an aligned and an odd address.
  for (size_t start : {size_t{0}, size_t{3}})
    for (size_t size : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{15}, size_t{17}, size_t{127},
                        size_t{128}, size_t{255}, size_t{1000}, data.size() - 3}) {
      SCOPED_TRACE(std::to_string(start) + " + " + std::to_string(size));
      const uint64_t library = crc64(data.data() + start, size, 0);
      EXPECT_EQ(Crc64(data.data() + start, size), library);
      EXPECT_EQ(Crc64ByTable(data.data() + start, size), library);
    }
  // Continued from a part's CRC.
  const uint64_t whole = crc64(data.data(), data.size(), 0);
  EXPECT_EQ(Crc64(data.data() + 1001, data.size() - 1001, Crc64(data.data(), 1001)), whole);
  EXPECT_EQ(Crc64ByTable(data.data() + 1001, data.size() - 1001, Crc64ByTable(data.data(), 1001)), whole);
}

#if defined(__x86_64__) || defined(__i386__)
// The CRC leaves no wide-vector state behind in the thread: with the registers' upper halves in
// use, every SSE instruction after it (the fit of the frame just received) ran up to twice as
// slow. XGETBV(1) tells which register states are in use, where the processor can say.
__attribute__((target("xsave"))) uint64_t VectorStatesInUse() {
  return _xgetbv(1);
}
TEST(IgtlWireTest, Crc64LeavesNoUpperVectorStateInUse) {
  unsigned eax, ebx, ecx, edx;
  if (!__get_cpuid_count(0xd, 1, &eax, &ebx, &ecx, &edx) || !(eax & 4)) GTEST_SKIP() << "no XGETBV(1) here";
  const uint64_t upperHalves = (1 << 2) | (1 << 6);  // YMM bits 128-255, ZMM bits 256-511 of registers 0-15
  const std::vector<unsigned char> frame(820 * 616 * 3, 90);
  for (size_t size : {size_t{9}, size_t{1000}, frame.size()}) {
    const uint64_t crc = Crc64(frame.data(), size);
    EXPECT_EQ(VectorStatesInUse() & upperHalves, 0u) << size << " bytes, CRC " << crc;
  }
}
#endif

TEST(IgtlWireTest, LibraryImagesParseWithTheirSizeSpacingTimeAndPixels) {
  for (int components : {1, 3}) {
    SCOPED_TRACE(components);
    const std::string message = LibraryImage(820, 616, components, 0.12f, "Probe");
    MessageHeader header;
    ASSERT_TRUE(ParseHeader(Bytes(message), &header));
    EXPECT_EQ(header.version, 1);
    EXPECT_EQ(header.type, "IMAGE");
    EXPECT_EQ(header.deviceName, "Probe");
    EXPECT_EQ(header.bodySize, message.size() - kHeaderBytes);
    EXPECT_EQ(header.crc, Crc64(Bytes(message) + kHeaderBytes, header.bodySize));
    EXPECT_EQ(TimestampNanoseconds(header.timestamp), 1767270896250000000LL);

    size_t offset = 99, size = 0;
    std::string reason;
    ASSERT_TRUE(ContentOfBody(header, Bytes(message) + kHeaderBytes, &offset, &size, &reason));
    EXPECT_EQ(offset, 0u);
    ImageView image;
    ASSERT_TRUE(ParseImage(Bytes(message) + kHeaderBytes, size, &image, &reason)) << reason;
    EXPECT_EQ(image.width, 820);
    EXPECT_EQ(image.height, 616);
    EXPECT_EQ(image.components, components);
    EXPECT_NEAR(image.spacing[0], 0.12, 1e-6);
    EXPECT_NEAR(image.spacing[1], 0.24, 1e-6);
    for (int i : {0, 1, 820 * components, 820 * 616 * components - 1})
      EXPECT_EQ(image.pixels[i], static_cast<unsigned char>(i * 7 + i / 253)) << i;
  }
}

// A header-version-2 message: extended header, the content, metadata header and metadata.
std::string Version2Message(const std::string& type, const std::string& content, const std::string& device = "Image") {
  const std::string key = "Modality", value = "US";
  std::string body(kExtendedHeaderBytes, '\0');
  const uint16_t metadataHeader = 2 + 8;
  const uint32_t metadata = static_cast<uint32_t>(key.size() + value.size());
  body[1] = static_cast<char>(kExtendedHeaderBytes);
  body[3] = static_cast<char>(metadataHeader);
  body[7] = static_cast<char>(metadata);
  body[11] = 42;  // message id
  body += content;
  const char entry[10] = {0, 1, 0, static_cast<char>(key.size()), 0, 3, 0, 0, 0, static_cast<char>(value.size())};
  body.append(entry, sizeof entry);
  body += key + value;
  std::string message(kHeaderBytes, '\0');
  WriteHeader(reinterpret_cast<unsigned char*>(&message[0]), 2, type, device, 0, Bytes(body), body.size());
  return message + body;
}

TEST(IgtlWireTest, Version2ContentLiesBetweenExtendedHeaderAndMetadata) {
  std::vector<unsigned char> pixels(30 * 20 * 3);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i);
  const std::string content = ImageContent(30, 20, 3, pixels.data(), 0.3);
  const std::string message = Version2Message("IMAGE", content);
  MessageHeader header;
  ASSERT_TRUE(ParseHeader(Bytes(message), &header));
  EXPECT_EQ(header.version, 2);
  const unsigned char* body = Bytes(message) + kHeaderBytes;
  EXPECT_EQ(header.crc, crc64(const_cast<unsigned char*>(body), header.bodySize, 0));
  size_t offset = 0, size = 0;
  std::string reason;
  ASSERT_TRUE(ContentOfBody(header, body, &offset, &size, &reason));
  EXPECT_EQ(offset, kExtendedHeaderBytes);
  EXPECT_EQ(size, content.size());
  ImageView image;
  ASSERT_TRUE(ParseImage(body + offset, size, &image, &reason)) << reason;
  EXPECT_EQ(std::vector<unsigned char>(image.pixels, image.pixels + pixels.size()), pixels);
  EXPECT_NEAR(image.spacing[0], 0.3, 1e-6);

  // Sizes that do not add up leave no content.
  std::string broken = message;
  broken[kHeaderBytes + 4] = 1;  // 16 MiB of metadata in a small body
  ASSERT_TRUE(ParseHeader(Bytes(broken), &header));
  EXPECT_FALSE(ContentOfBody(header, Bytes(broken) + kHeaderBytes, &offset, &size, &reason));
}

TEST(IgtlWireTest, ImagesThatAreNotShownNameTheirReason) {
  std::vector<unsigned char> pixels(16 * 8 * 3, 100);
  const std::string good = ImageContent(16, 8, 1, pixels.data());
  struct Case {
    const char* name;
    size_t at;       // a byte of the image header to change (big-endian fields)
    unsigned char value;
    int sizeChange;  // bytes added to (or cut from) the content
    const char* reason;
  };
  const Case cases[] = {
      {"unknown scalar type", 3, 9, 0, "scalar type 9 (none of the protocol's)"},
      {"2 components", 2, 2, 0, "2 components"},
      {"int16 of a uint8 image's size", 3, 4, 0, "body size 200 does not match its 16 x 8 x 1 int16 image"},
      {"3-D", 11, 2, 0, "3-D image of 2 slices"},
      {"partial", 69, 4, 0, "partial sub-volume"},
      {"offset", 61, 1, 0, "partial sub-volume"},
      {"too wide", 6, 0x20, 0, "size 8208 x 8"},
      {"no rows", 9, 0, 0, "size 16 x 0"},
      {"short", 0, 1, -1, "body size 199 does not match its 16 x 8 x 1 uint8 image"},
      {"long", 0, 1, 5, "body size 205 does not match"},
      {"3 components announced", 2, 3, 0, "does not match its 16 x 8 x 3 uint8 image"},
  };
  ImageView image;
  std::string reason;
  ASSERT_TRUE(ParseImage(Bytes(good), good.size(), &image, &reason));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string content = good;
    content[c.at] = static_cast<char>(c.value);
    content.resize(content.size() + c.sizeChange, '\0');
    reason.clear();
    EXPECT_FALSE(ParseImage(Bytes(content), content.size(), &image, &reason));
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  EXPECT_FALSE(ParseImage(Bytes(good), kImageHeaderBytes - 1, &image, &reason));
}

TEST(IgtlWireTest, OnlyKnownHeaderVersionsAndPossibleSizesFrame) {
  igtl::StatusMessage::Pointer status = igtl::StatusMessage::New();
  status->SetDeviceName("Tracker");
  status->SetStatusString("ok");
  status->Pack();
  std::string message(static_cast<const char*>(status->GetPackPointer()), status->GetPackSize());
  MessageHeader header;
  ASSERT_TRUE(ParseHeader(Bytes(message), &header));
  EXPECT_EQ(header.type, "STATUS");
  EXPECT_EQ(header.bodySize, message.size() - kHeaderBytes);

  std::string versionThree = message;
  versionThree[1] = 3;
  EXPECT_FALSE(ParseHeader(Bytes(versionThree), &header));
  std::string huge = message;
  huge[42 + 3] = 1;  // 2^32 * 2^8 bytes
  EXPECT_FALSE(ParseHeader(Bytes(huge), &header));

  // Names fill their fields without a terminating zero.
  std::string longNames(kHeaderBytes, '\0');
  WriteHeader(reinterpret_cast<unsigned char*>(&longNames[0]), 1, "ABCDEFGHIJKLMN", "0123456789abcdefghijXYZ", 0, nullptr, 0);
  ASSERT_TRUE(ParseHeader(Bytes(longNames), &header));
  EXPECT_EQ(header.type, "ABCDEFGHIJKL");
  EXPECT_EQ(header.deviceName, "0123456789abcdefghij");
}

}  // namespace
