/*
 * Builds every served message as one byte vector. NewMessage allocates the header and a zeroed
 * body, a builder fills the body at fixed offsets, and Seal writes the header last, because
 * WriteHeader is given the finished body. AsVersion2 rewraps a sealed message into a new vector
 * and leaves the original as it was. Timestamp and AcquisitionMoment convert times, and
 * QueriedType restores type names that were cut short. The functions share no mutable state, so
 * each result depends on the arguments alone.
 */
#include "server/ServedMessages.h"

#include "sources/openigtlink/IgtlWire.h"

#include <cstdio>
#include <cstring>
#include <algorithm>

namespace served {

namespace {

using std::chrono::system_clock;

using igtlwire::Write16;
using igtlwire::Write32;
using igtlwire::Write64;

// The value is narrowed to 32 bits first, then its bits are copied with memcpy, since reading a
// float through an integer pointer is undefined behaviour. Byte order is left to Write32.
void PutFloat(unsigned char* p, double value) {
  const float f = static_cast<float>(value);
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  Write32(p, bits);
}
// A fixed-size text field, zero-padded (cut to its size).
void PutText(unsigned char* p, size_t size, const std::string& text) {
  // Writes no padding itself: the zeros after a short text are those NewMessage put there. A text
  // as long as the field fills it with no terminating zero.
  std::memcpy(p, text.data(), std::min(size, text.size()));
}

// A message of bodySize body bytes; fill the body, then Seal.
std::shared_ptr<Bytes> NewMessage(size_t bodySize) {
  return std::make_shared<Bytes>(igtlwire::kHeaderBytes + bodySize, 0);
}
// Call this after the last write to the body. The body size comes from the vector's length, so it
// cannot disagree with what NewMessage allocated.
Message Seal(const std::shared_ptr<Bytes>& message, const char* type, const std::string& device, uint64_t timestamp,
             int headerVersion = 1) {
  unsigned char* bytes = message->data();
  igtlwire::WriteHeader(bytes, headerVersion, type, device, timestamp, bytes + igtlwire::kHeaderBytes,
                        message->size() - igtlwire::kHeaderBytes);
  return message;
}

// One element: name 64, group 32, RGBA 4, four floats 16 (x, y, z, size) and owner 20, which makes
// 136.
constexpr size_t kPointElementBytes = 136;
constexpr size_t kExtendedHeaderBytes = 12;

}  // namespace

uint64_t Timestamp(system_clock::time_point moment) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(moment.time_since_epoch()).count();
  // A moment before the epoch has no unsigned form and becomes 0.
  if (nanoseconds < 0) return 0;
  const uint64_t seconds = static_cast<uint64_t>(nanoseconds / 1000000000);
  const uint64_t rest = static_cast<uint64_t>(nanoseconds % 1000000000);
  // The remainder is below 2^30, so shifting it by 32 still fits in 64 bits. For 1.5 s the high
  // word is 1 and the low word is 500000000 * 2^32 / 10^9 = 0x80000000.
  return seconds << 32 | ((rest << 32) / 1000000000);
}

system_clock::time_point AcquisitionMoment(const std::string& text, system_clock::time_point now, int offsetHours) {
  int hours = 0, minutes = 0, seconds = 0, millis = 0, used = 0;
  // %n stores how many characters were read and is not part of the returned 4; comparing it with
  // the length rejects trailing text. %3d caps the milliseconds at 999, so only their sign is
  // tested. Second 60 is let through for a leap second.
  if (std::sscanf(text.c_str(), "%2d:%2d:%2d.%3d%n", &hours, &minutes, &seconds, &millis, &used) != 4 ||
      used != static_cast<int>(text.size()) || hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 ||
      seconds > 60 || millis < 0)
    return now;
  using std::chrono::milliseconds;
  const milliseconds day(86400000);
  const milliseconds offset(3600000LL * offsetHours);
  // The site's clock reading now, and the same day's reading at the acquisition time.
  const milliseconds local = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()) + offset;
  long long days = local.count() / day.count();
  // Integer division rounds toward zero, but the day must round down: a local reading of -1 ms
  // divides to day 0 and belongs to day -1.
  if (local.count() < 0 && local.count() % day.count() != 0) --days;
  milliseconds acquired = day * days + milliseconds(((hours * 60LL + minutes) * 60 + seconds) * 1000 + millis);
  // Around midnight the same day can be the wrong one. With the clock at 00:10, a time of 23:59
  // lands 23 h 49 min ahead, more than half a day, so it moves to yesterday. A difference of
  // exactly 12 hours stays put.
  if (acquired - local > day / 2) acquired -= day;
  else if (local - acquired > day / 2) acquired += day;
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(acquired - offset));
}

// Reads kFrameBytes (512 * 1024 * 3 = 1572864) bytes from complemented, so the caller must supply
// a whole frame.
Message ImageMessage(const std::string& device, uint64_t timestamp, const unsigned char* complemented,
                     const Patch* patches, size_t patchCount, const Spacing& spacing) {
  std::shared_ptr<Bytes> message = NewMessage(igtlwire::kImageHeaderBytes + kFrameBytes);
  unsigned char* h = message->data() + igtlwire::kHeaderBytes;
  Write16(h, 1);  // image header version
  h[2] = 3;     // RGB
  h[3] = 3;     // uint8
  h[4] = 1;     // big-endian (bytes: either)
  h[5] = 1;     // RAS
  Write16(h + 6, kFrameColumns);
  Write16(h + 8, kFrameRows);
  Write16(h + 10, 1);
  // Columns of the matrix: the column direction, the row direction and the normal, each scaled
  // by its spacing, then the image centre.
  const double matrix[12] = {spacing.column, 0, 0, 0, spacing.row, 0, 0, 0, spacing.column,
                             kFrameColumns * spacing.column / 2, kFrameRows * spacing.row / 2, 0};
  for (int k = 0; k < 12; ++k) PutFloat(h + 12 + 4 * k, matrix[k]);
  // The matrix ends at byte 59. Bytes 60 to 65, the subvolume's offset, stay zero, and its size
  // here repeats the image size, so the subvolume is the whole picture.
  Write16(h + 66, kFrameColumns);
  Write16(h + 68, kFrameRows);
  Write16(h + 70, 1);
  unsigned char* pixels = h + igtlwire::kImageHeaderBytes;
  for (size_t i = 0; i < kFrameBytes; ++i) pixels[i] = static_cast<unsigned char>(~complemented[i]);
  // Going backwards matters when a pixel was painted twice: the later patch holds the first
  // paint's colour and the earlier one the frame's own value, which must be written last. Testing
  // before the decrement lets the unsigned index reach 0 without wrapping, and a count of 0 skips
  // the loop.
  for (size_t k = patchCount; k-- > 0;) {
    const Patch& patch = patches[k];
    // An index of 524288 or more lies outside the frame and would write past the body.
    if (patch.pixel >= static_cast<uint32_t>(kFrameColumns * kFrameRows)) continue;
    for (int c = 0; c < 3; ++c) pixels[3 * size_t{patch.pixel} + c] = static_cast<unsigned char>(~patch.rgb[c]);
  }
  return Seal(message, "IMAGE", device, timestamp);
}

Message PointMessage(const std::string& device, const std::string& imageDevice, uint64_t timestamp, const PointMark& mark,
                     const Spacing& spacing) {
  if (!mark.marked) {
    // No point: zero elements. Under version 1 that is a 0-byte body, which the 3.x library does
    // not unpack; a client that speaks version 2 gets it with the extended header (the server's
    // AsVersion2), which readers unpack as a list that is now empty.
    return Seal(NewMessage(0), "POINT", device, timestamp);
  }
  std::shared_ptr<Bytes> message = NewMessage(kPointElementBytes);
  {
    unsigned char* e = message->data() + igtlwire::kHeaderBytes;
    PutText(e, 64, "Vessel");
    PutText(e + 64, 32, "Quillon");
    e[96] = 0;  // green, as the mark shows
    e[97] = 255;
    e[98] = 0;
    e[99] = 255;
    // The half pixel moves from the pixel's edge to its centre: column 10 at 0.2 mm per column
    // gives 2.1 mm.
    PutFloat(e + 100, (mark.column + 0.5) * spacing.column);
    PutFloat(e + 104, (mark.row + 0.5) * spacing.row);
    PutFloat(e + 108, 0);
    PutFloat(e + 112, mark.diameterPixels * spacing.column);  // the protocol's size: the diameter
    PutText(e + 116, 20, imageDevice);
  }
  return Seal(message, "POINT", device, timestamp);
}

// Tells the two kinds apart by size alone: an empty POINT has 58 bytes, or 72 after AsVersion2,
// and one with an element at least 194. A null message counts as having none.
bool PointHasElement(const Message& point) {
  return point && point->size() >= igtlwire::kHeaderBytes + kPointElementBytes;
}

StatusText StatusOf(StreamState state) {
  switch (state) {
    case StreamState::Flowing: return {1, "OK", "frames flowing"};
    case StreamState::NoNewFrames: return {7, "NoNewFrames", "no new frames"};
    case StreamState::EndOfRecording: return {15, "EndOfRecording", "end of recording"};
    case StreamState::SourceDisconnected: return {13, "SourceDisconnected", "source disconnected"};
    // Waiting leaves the switch for the final return, which also covers a value outside the enum.
    // It shares code 13 with SourceDisconnected, so a client tells them apart by name or text.
    case StreamState::Waiting: break;
  }
  return {13, "Waiting", "waiting for the first frame"};
}

Message StatusMessage(const std::string& device, uint64_t timestamp, StreamState state) {
  const StatusText status = StatusOf(state);
  const std::string text = status.message;
  // The fixed part is code 2, subcode 8 and name 20, then the text with its terminating zero:
  // "frames flowing" makes 30 + 14 + 1 = 45 bytes.
  std::shared_ptr<Bytes> message = NewMessage(30 + text.size() + 1);
  unsigned char* b = message->data() + igtlwire::kHeaderBytes;
  Write16(b, status.code);
  Write64(b + 2, 0);
  PutText(b + 10, 20, status.name);
  std::memcpy(b + 30, text.c_str(), text.size() + 1);
  return Seal(message, "STATUS", device, timestamp);
}

Message ReadyToSendMessage(const std::string& type, const std::string& device, uint64_t timestamp, bool done) {
  std::shared_ptr<Bytes> message = NewMessage(1);
  (*message)[igtlwire::kHeaderBytes] = done ? 0 : 1;
  return Seal(message, ("RTS_" + type).c_str(), device, timestamp);
}

Message EmptyMessage(const std::string& type, const std::string& device, uint64_t timestamp) {
  return Seal(NewMessage(0), type.c_str(), device, timestamp);
}

Message CapabilityMessage(const std::string& device, uint64_t timestamp, const std::vector<std::string>& types) {
  std::shared_ptr<Bytes> message = NewMessage(12 * types.size());
  for (size_t k = 0; k < types.size(); ++k) PutText(message->data() + igtlwire::kHeaderBytes + 12 * k, 12, types[k]);
  return Seal(message, "CAPABILITY", device, timestamp);
}

std::string QueriedType(const std::string& suffix) {
  static const char* const kCut[] = {"TRANSFORM", "CAPABILITY", "POSITION", "POLYDATA"};
  // The comparison is a prefix match, so the length test keeps a short suffix such as "PO" from
  // turning into POSITION. "POSITIO" becomes POSITION, a full name matches itself, and anything
  // else comes back unchanged.
  if (suffix.size() >= 7)
    for (const char* type : kCut)
      if (std::string(type).compare(0, suffix.size(), suffix) == 0) return type;
  return suffix;
}

// The message must be non-null and hold at least a full header, or the unsigned subtraction for
// content wraps around.
Message AsVersion2(const Message& message) {
  constexpr size_t kHeader = igtlwire::kHeaderBytes, kExtended = igtlwire::kExtendedHeaderBytes, kMetadataHeader = 2;
  const size_t content = message->size() - kHeader;
  std::shared_ptr<Bytes> v2 = NewMessage(kExtended + content + kMetadataHeader);
  unsigned char* bytes = v2->data();
  // Copying the old header keeps type, device and timestamp; version, body size and CRC are
  // overwritten below.
  std::memcpy(bytes, message->data(), kHeader);
  unsigned char* body = bytes + kHeader;
  Write16(body, kExtended);
  Write16(body + 2, kMetadataHeader);
  Write32(body + 4, 0);  // metadata bytes
  Write32(body + 8, 0);  // message ID
  std::memcpy(body + kExtended, message->data() + kHeader, content);
  // The count of metadata entries, 0, is already zero.
  Write16(bytes, 2);
  const size_t bodySize = v2->size() - kHeader;
  Write64(bytes + 42, bodySize);
  // The CRC covers the extended header and metadata too, so it has to follow every write to the
  // body.
  Write64(bytes + 50, igtlwire::Crc64(body, bodySize));
  return v2;
}

}  // namespace served
