// Sequence files: a header (MetaImage or NRRD, each read by its own reader) over 8-bit frames
// stored one after the other, raw or compressed, in the header's own file or in one data file
// beside it. This part is what the two formats share: where the frames lie, and a recording that
// reads them.
//
// Data part of F frames of W x H pixels of C components (1 gray, 3 RGB), as the header gives it:
//
//   dataPath: [ skip or header ... | frame 0 | frame 1 | ... | frame F-1 ]
//                                  ^ dataOffset, each frame W * H * C bytes, rows top-down
//                                    (unless the orientation says otherwise), components
//                                    interleaved
//
// Compressed data (zlib or gzip, of one or more members) decodes to the same bytes, after
// skipDecoded bytes.
#pragma once

#include "sources/replay/Recording.h"

#include <memory>
#include <string>
#include <vector>

// Where the frames of a sequence lie and what they are.
struct SequenceLayout {
  enum class Encoding { kRaw, kZlib, kGzip };

  std::string format;    // "MetaImage" or "NRRD"
  std::string dataPath;  // the file holding the pixel data (the header's own when attached)
  long long dataOffset = 0;  // first byte of the data in dataPath (of the compressed stream)
  long long compressedBytes = -1;  // compressed stream length when the header gives it
  long long skipDecoded = 0;       // decoded bytes before the first frame (NRRD byte skip)
  Encoding encoding = Encoding::kRaw;
  int width = 0;
  int height = 0;
  int components = 1;
  long frames = 0;                 // frames in the data, skipped ones included
  std::vector<double> timestamps;  // per frame in seconds; empty when the file has none
  std::vector<bool> statusOk;      // per frame; frames whose status is not OK are skipped
  bool flipRows = false;           // the last stored row is on the transducer side
  bool flipColumns = false;        // stored columns run from the unmarked side
  double spacing[2] = {0.0, 0.0};  // mm per column and per row; 0: not given

  long long FrameBytes() const { return static_cast<long long>(width) * height * components; }
  // "4 frames of 64 x 48 x 1", for the lines that compare sizes.
  std::string Sizes() const;
};

// A recording over a sequence file whose header was read and checked; the frames whose status
// is OK.
std::unique_ptr<Recording> OpenSequenceRecording(const SequenceLayout& layout, std::string* reason);

// Whether path has a sequence file's name (.mha, .mhd, .nrrd, .nhdr, in any case).
bool HasSequenceName(const std::string& path);

// A file with a sequence file's name whose header is neither format's: refused, with the reason
// its opening gives or "unknown format (neither a MetaImage nor a NRRD header)".
std::unique_ptr<Recording> RefuseUnknownSequence(const std::string& path, std::string* reason);
