// The OpenIGTLink messages the viewer serves, as whole messages (58-byte header, version 1, with
// its CRC-64, then the body), built by plain functions so that tests can read them back; the
// same in header version 2 for clients that speak it.
//
// Frame of reference (one for IMAGE and POINT, in mm): x along the frame's columns (column 0 at
// x = 0), y along its rows, that is depth (row 0, the transducer's edge, at y = 0), z normal to
// the picture. Pixel (row r, column c) covers [c sx, (c + 1) sx) x [r sy, (r + 1) sy); its
// centre is ((c + 0.5) sx, (r + 0.5) sy, 0). The IMAGE matrix is the identity orientation scaled
// by the spacing, and its position (the protocol's image centre) is (width sx / 2, height sy / 2, 0).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace served {

typedef std::vector<unsigned char> Bytes;
typedef std::shared_ptr<const Bytes> Message;

constexpr int kFrameColumns = 512;
constexpr int kFrameRows = 1024;
constexpr size_t kFrameBytes = size_t{kFrameColumns} * kFrameRows * 3;

struct Spacing {
  double column = 1.0;  // mm per column (x)
  double row = 1.0;     // mm per row (y, depth)
};

// A pixel the display painted over, with the frame's own (complemented) value before it.
struct Patch {
  uint32_t pixel = 0;  // row * 512 + column
  unsigned char rgb[3] = {0, 0, 0};
};

// The 32.32 timestamp of a moment.
uint64_t Timestamp(std::chrono::system_clock::time_point moment);
// The full UTC moment of an acquisition time "hh:mm:ss.mmm" given in the run log's clock (UTC
// moved by offsetHours): the day is the one that puts it nearest to now. Text that is not such
// a time gives now.
std::chrono::system_clock::time_point AcquisitionMoment(const std::string& text, std::chrono::system_clock::time_point now,
                                                        int offsetHours);

// IMAGE of the display buffer's frame (1024 rows of 512 complemented RGB pixels): true colours,
// with the patches (painted pixels) put back to the frame's values, last patch first.
Message ImageMessage(const std::string& device, uint64_t timestamp, const unsigned char* complemented,
                     const Patch* patches, size_t patchCount, const Spacing& spacing);

// POINT of one element at a buffer pixel (row, column), or of none when !marked. diameter is
// in pixels along the columns; the element's size field is that diameter in mm, as the
// protocol describes it. No element: a version 2 header and a body of only its extended header
// (no metadata), which readers unpack as an empty list (a v1 body of no bytes is not unpacked).
struct PointMark {
  bool marked = false;
  double row = 0, column = 0;
  double diameterPixels = 0;
};
Message PointMessage(const std::string& device, const std::string& imageDevice, uint64_t timestamp, const PointMark& mark,
                     const Spacing& spacing);
// The POINT holds an element (a mark), not the "no point" message.
bool PointHasElement(const Message& point);

// The state of the picture's stream and how STATUS tells it.
enum class StreamState { Waiting, Flowing, NoNewFrames, EndOfRecording, SourceDisconnected };
struct StatusText {
  uint16_t code;       // the protocol's status code
  const char* name;    // the error-name field
  const char* message; // the status string
};
StatusText StatusOf(StreamState state);
Message StatusMessage(const std::string& device, uint64_t timestamp, StreamState state);

// RTS_<type> answering STT_<type> / STP_<type>: one byte, 0 done, 1 refused.
Message ReadyToSendMessage(const std::string& type, const std::string& device, uint64_t timestamp, bool done);

// A message of a type with an empty body: the answer to a query for what there is not.
Message EmptyMessage(const std::string& type, const std::string& device, uint64_t timestamp);
// CAPABILITY: the message types the server handles, 12 bytes each.
Message CapabilityMessage(const std::string& device, uint64_t timestamp, const std::vector<std::string>& types);
// The message type a query's suffix names: GET_ and the others cut a type to 8 characters
// ("TRANSFOR" is TRANSFORM, "CAPABIL" CAPABILITY).
std::string QueriedType(const std::string& suffix);

// A version-1 message in header version 2: the 12-byte extended header (no message ID), the
// same content, and metadata of no entries (its 2-byte header, count 0).
Message AsVersion2(const Message& message);

}  // namespace served
