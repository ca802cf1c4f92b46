// Sequence files: the header of a MetaImage (.mha, .mhd) or NRRD (.nrrd, .seq.nrrd, .nhdr)
// sequence of 8-bit images, and a recording that reads its frames.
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
};

// Reads and checks the header of the sequence file at path (and the size of its data part).
// False with the reason when it cannot be played.
bool ReadSequenceHeader(const std::string& path, SequenceLayout* layout, std::string* reason);

// A recording over a sequence file whose header was read; the frames whose status is OK.
std::unique_ptr<Recording> OpenSequenceRecording(const SequenceLayout& layout, std::string* reason);
