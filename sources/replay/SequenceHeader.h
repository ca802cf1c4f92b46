// What the MetaImage and NRRD header readers share: header lines read with bounds, numbers and
// words, PLUS's per-frame keys and orientation codes, the checks of sizes against the data, and
// where a detached data file may lie.
#pragma once

#include "sources/replay/SequenceFile.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace sequence {

std::string Lower(std::string text);
std::vector<std::string> Words(const std::string& text);
// Whole numbers and numbers as the whole (trimmed) text; false otherwise.
bool ParseLong(const std::string& text, long long* value);
bool ParseDouble(const std::string& text, double* value);
// Sizes of the axes, each a whole number >= 0.
bool ParseSizes(const std::string& text, std::vector<long long>* sizes);
std::string Plural(long long count, const char* noun);

// Sums and products of sizes from a header, checked: false when one would overflow.
inline bool Add(long long a, long long b, long long* sum) { return !__builtin_add_overflow(a, b, sum); }
inline bool Multiply(long long a, long long b, long long* product) { return !__builtin_mul_overflow(a, b, product); }

// Headers are read line by line with bounds, so that a file without line ends (or a huge one)
// neither takes all memory nor holds up a quit signal.
constexpr long long kMaxHeaderBytes = 256LL << 20;
enum class LineRead { kLine, kEnd, kTooLong, kQuit };
LineRead ReadHeaderLine(FILE* file, std::string* line);
// A header file opened for reading (a regular file only); nullptr and the reason otherwise.
FILE* OpenHeaderFile(const std::string& path, std::string* reason);
// Why a header read stopped early, or "" for the end of the file.
std::string HeaderStop(LineRead read, FILE* file);

// Per-frame keys of the form Seq_Frame<digits>_<field> (PLUS's Timestamp, ImageStatus or
// Status), collected as they come.
struct FrameKeys {
  std::map<long, double> timestamps;
  std::map<long, bool> statusOk;

  // True when name was such a key (then it is taken).
  bool Take(const std::string& name, const std::string& value);
  // The times (all frames', or none) and statuses into layout, whose frames are known.
  void Apply(SequenceLayout* layout) const;
};

// The orientation code of an ultrasound image: marked (M) or unmarked (U) side along x, near (N)
// or far (F) along y, and for PLUS's three-letter codes (MFA, UFD, ...) a third letter for the
// third axis, which changes nothing within a 2-D frame. False for codes this reader does not turn:
// the transposed ones (FM, NU, ...), which store depth along x, and unknown ones.
bool ApplyOrientation(const std::string& value, SequenceLayout* layout, std::string* reason);

// The sizes and frame count against what plays.
bool CheckImageSize(const SequenceLayout& layout, std::string* reason);
// The data part (available bytes from dataOffset) against what the header says: raw data must
// hold exactly the frames, compressed data can decode to at most 1032 times its size, gzip data
// must decode to the frames (its trailer, or all its members counted).
bool CheckDataSize(const SequenceLayout& layout, long long available, std::string* reason);

// The size of the regular file at path; -1 when it cannot be looked at, or (with the reason)
// when it is anything else, which is never opened.
long long FileSize(const std::string& path, std::string* reason);

// The data file a header names (name as written, relative to the header's folder unless
// absolute): its path and size. It must be a regular file and, unless
// QUILLON_RECORDING_ANY_DATA_PATH=1, lie in the header's folder or below once every symbolic
// link is followed, so that a header received from elsewhere cannot show any file its user may
// read. False with the reason otherwise.
bool PlaceDataFile(const std::string& headerPath, const std::string& name, std::string* dataPath, long long* size,
                   std::string* reason);

}  // namespace sequence
