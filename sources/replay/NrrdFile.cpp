/*
 * Turns an NRRD text header into a SequenceLayout: the picture's shape, the frame count, the
 * spacing, the times, and the place and encoding of the data. ReadFields sorts the lines into
 * fields, keys and per-frame keys; ReadAxes then decides which axis is width, height, components
 * or frames, and the later steps lean on its answer. The encoding must be known before PlaceData,
 * which applies the byte skip differently to raw and gzip data. The first step to fail ends the
 * reading with its reason, and pixel data is left to OpenSequenceRecording.
 */
#include "sources/replay/NrrdFile.h"

#include "base/Text.h"
#include "platform/QuitSignal.h"
#include "sources/replay/RegularFile.h"
#include "sources/replay/SequenceHeader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>

using namespace sequence;

namespace {

// The header: fields ("name: value", names in lower case), keys ("name:=value") and PLUS's
// per-frame keys, and where the header ended.
struct NrrdFields {
  // Fields and keys are held apart, so a key cannot replace a field of the same name. Field names
  // are put in lower case, while key names keep theirs.
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> keys;
  FrameKeys frameKeys;
  bool blankEnded = false;  // a blank line ended it (the data follows in this file)
  long long headerEnd = 0;

  std::string operator[](const char* name) const { return Find(fields, name); }
  std::string Key(const std::string& name) const { return Find(keys, name); }

 private:
  // Absent and empty entries look alike to callers.
  static std::string Find(const std::map<std::string, std::string>& map, const std::string& name) {
    auto found = map.find(name);
    return found == map.end() ? std::string() : found->second;
  }
};

// The header ends at a blank line, or with the file itself when the data lies elsewhere. PlaceData
// later refuses a header that has neither a blank line nor a data file.
bool ReadFields(FILE* file, NrrdFields* nrrd, std::string* reason) {
  std::string text;
  LineRead read;
  bool first = true;
  while ((read = ReadHeaderLine(file, &text)) == LineRead::kLine) {
    if (QuitRequested() || ftello(file) > kMaxHeaderBytes) break;
    if (first) {  // the magic line, checked by Takes
      first = false;
      continue;
    }
    // Tested before the comment check, which needs a first character to look at.
    if (Trim(text).empty()) {
      nrrd->blankEnded = true;
      break;
    }
    if (text[0] == '#') continue;
    const size_t keySeparator = text.find(":=");
    const size_t fieldSeparator = text.find(": ");
    // The separator that comes first decides: "note:=a: b" is a key whose value is "a: b", while
    // "content: a:=b" is a field.
    if (keySeparator != std::string::npos && (fieldSeparator == std::string::npos || keySeparator < fieldSeparator)) {
      const std::string name = text.substr(0, keySeparator);
      const std::string value = Trim(text.substr(keySeparator + 2));
      if (!nrrd->frameKeys.Take(Trim(name), value)) nrrd->keys[Trim(name)] = value;
    } else if (fieldSeparator != std::string::npos) {
      nrrd->fields[Lower(Trim(text.substr(0, fieldSeparator)))] = Trim(text.substr(fieldSeparator + 2));
    }
  }
  // Without a blank line the loop ended by a quit, the size limit or the end of the lines.
  // HeaderStop gives a reason when that is a failure; an empty one lets the header stand.
  if (!nrrd->blankEnded) {
    const std::string stop = HeaderStop(read, file);
    if (!stop.empty()) {
      *reason = stop;
      return false;
    }
  }
  nrrd->headerEnd = ftello(file);
  return true;
}

bool IsEightBitUnsigned(const std::string& type) {
  const std::string t = Lower(Trim(type));
  return t == "uchar" || t == "unsigned char" || t == "uint8" || t == "uint8_t";
}

// Kinds are compared with their case as written, "RGB-color" included.
bool IsList(const std::string& kind) { return kind == "list" || kind == "time"; }
bool IsComponents(const std::string& kind) {
  return kind == "vector" || kind == "RGB-color" || kind == "3-color" || kind == "4-color" || kind == "covariant-vector";
}

// Which axis is which: accepted orders are [components] width height [1] [frames].
struct Axes {
  // One entry per axis in header order, filled with defaults when the header gives no kinds.
  std::vector<std::string> kinds;
  int listAxis = -1;               // the frames' axis; -1: none (one frame, or a third domain axis)
  // Needed because spacings are listed per header axis: behind a leading component axis, the width
  // is axis 1, not 0.
  std::vector<size_t> domainAxes;  // the axis of each image axis
};

bool ReadAxes(const NrrdFields& field, SequenceLayout* layout, Axes* axes, std::string* reason) {
  if (!IsEightBitUnsigned(field["type"])) {
    *reason = "unsupported scalar type " + (field["type"].empty() ? std::string("(none)") : field["type"]) +
              " (only 8-bit unsigned plays)";
    return false;
  }
  long long dimension = 0;
  std::vector<long long> sizes;
  // At least two axes and one size for each, which the indexing below relies on.
  if (!ParseLong(field["dimension"], &dimension) || !ParseSizes(field["sizes"], &sizes) ||
      static_cast<long long>(sizes.size()) != dimension || dimension < 2) {
    *reason = "its dimension \"" + field["dimension"] + "\" and sizes \"" + field["sizes"] + "\" disagree";
    return false;
  }
  std::vector<std::string>& kinds = axes->kinds;
  kinds = Words(field["kinds"]);
  if (kinds.empty()) {
    // Without kinds: width, height and, when there is a third axis, frames.
    if (dimension > 3) {
      *reason = "it has " + std::to_string(dimension) + " axes and no kinds to tell which lists the frames";
      return false;
    }
    kinds = dimension == 2 ? std::vector<std::string>{"domain", "domain"}
                           : std::vector<std::string>{"domain", "domain", "list"};
  }
  // From here on, kinds and sizes with the same index describe the same axis.
  if (static_cast<long long>(kinds.size()) != dimension) {
    *reason = "its kinds \"" + field["kinds"] + "\" do not match its " + std::to_string(dimension) + " axes";
    return false;
  }
  // The search leaves out the last axis, so getting end() - 1 back means that no earlier axis
  // lists frames.
  if (std::find_if(kinds.begin(), kinds.end() - 1, IsList) != kinds.end() - 1) {
    *reason = "its frame axis comes before its image axes (kinds \"" + field["kinds"] +
              "\": an older layout that interleaves the frames pixel by pixel); only sequences with the frame axis "
              "last play";
    return false;
  }
  size_t axis = 0;
  if (IsComponents(kinds[0])) {
    layout->components = static_cast<int>(std::min<long long>(sizes[0], 1000));
    ++axis;
  }
  std::vector<long long> domains;
  // Stopping early leaves axis short of kinds.size(), which the test after the loop takes as a
  // refusal. Sizes "3 640 480 1 300" with kinds "vector domain domain domain list" give 3
  // components, domains 640, 480 and 1, listAxis 4 and 300 frames.
  for (; axis < kinds.size(); ++axis) {
    if (IsList(kinds[axis])) {
      if (axis + 1 != kinds.size()) break;
      axes->listAxis = static_cast<int>(axis);
      layout->frames = static_cast<long>(std::min<long long>(sizes[axis], 1L << 30));
    } else if (kinds[axis] == "domain" || kinds[axis] == "space" || kinds[axis] == "none" || kinds[axis] == "???") {
      domains.push_back(sizes[axis]);
      axes->domainAxes.push_back(axis);
    } else {
      break;
    }
  }
  // Beside a list axis, a third domain axis must have size 1, or each frame would be a volume.
  if (axis != kinds.size() || domains.size() < 2 || domains.size() > 3 ||
      (domains.size() == 3 && axes->listAxis >= 0 && domains[2] != 1)) {
    *reason = "its axes (kinds \"" + field["kinds"] + "\", sizes \"" + field["sizes"] +
              "\") are not a sequence of 2-D images";
    return false;
  }
  layout->width = static_cast<int>(std::min<long long>(domains[0], 1 << 30));
  layout->height = static_cast<int>(std::min<long long>(domains[1], 1 << 30));
  // With no list axis a third domain axis counts the frames, so three domains of 640, 480 and 300
  // play as 300 frames.
  if (axes->listAxis < 0)
    layout->frames = domains.size() == 3 ? static_cast<long>(std::min<long long>(domains[2], 1L << 30)) : 1;
  return CheckImageSize(*layout, reason);
}

// The length of each image axis's vector in "space directions: (a,b,c) (d,e,f) none", or its
// "spacings:" entry; an axis that gives neither keeps 0.
void ReadSpacing(const std::string& directions, const std::string& spacings, const std::vector<size_t>& domainAxes,
                 SequenceLayout* layout) {
  // Entries such as "none" are kept as placeholders, so that an index here is the header's axis
  // number.
  std::vector<std::string> perAxis;
  if (!directions.empty()) {
    for (size_t at = 0; at < directions.size();) {
      at = directions.find_first_not_of(" \t", at);
      if (at == std::string::npos) break;
      // A vector runs to its closing parenthesis because it may contain blanks; other entries end
      // at the next blank.
      size_t end = directions[at] == '(' ? directions.find(')', at) : directions.find_first_of(" \t", at);
      if (end == std::string::npos) end = directions.size() - 1;
      perAxis.push_back(directions.substr(at, directions[at] == '(' ? end - at + 1 : end - at));
      at = end + 1;
    }
  }
  const std::vector<std::string> spacingWords = Words(spacings);
  for (size_t i = 0; i < 2 && i < domainAxes.size(); ++i) {
    const size_t axis = domainAxes[i];
    double length = 0.0;
    // A vector takes precedence over the spacings entry. If one of its numbers cannot be read, the
    // length stays 0 and the spacings are not consulted.
    if (axis < perAxis.size() && perAxis[axis].size() > 2 && perAxis[axis][0] == '(') {
      std::string inner = perAxis[axis].substr(1, perAxis[axis].size() - 2);
      std::replace(inner.begin(), inner.end(), ',', ' ');
      double sum = 0.0;
      bool read = true;
      for (const std::string& word : Words(inner)) {
        double v;
        read = read && ParseDouble(word, &v);
        // The spacing is the vector's length, so a tilted image is measured correctly:
        // (0.12,0.16,0) gives the square root of 0.0144 + 0.0256, which is 0.2.
        if (read) sum += v * v;
      }
      if (read) length = std::sqrt(sum);
    } else if (axis < spacingWords.size() && !ParseDouble(spacingWords[axis], &length)) {
      length = 0.0;
    }
    // Negative, infinite and NaN lengths also become 0.
    layout->spacing[i] = std::isfinite(length) && length > 0.0 ? length : 0.0;
  }
}

// The offset after "line skip" lines of the data file from layout's dataOffset.
bool SkipLines(long long lines, SequenceLayout* layout, std::string* reason) {
  std::string why;
  const int fd = OpenRegularFile(layout->dataPath, &why);
  FILE* data = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!data || fseeko(data, layout->dataOffset, SEEK_SET) != 0) {
    // After a successful fdopen the stream owns the descriptor and fclose closes both. If fdopen
    // failed, the descriptor must be closed by itself.
    if (data) {
      fclose(data);
    } else if (fd >= 0) {
      close(fd);
    }
    *reason = "its data file " + layout->dataPath + " cannot be read";
    return false;
  }
  long long seen = 0;
  for (long long skipped = 0; skipped < lines;) {
    // The stream is local to this call, so reading without its lock is sound and saves a lock for
    // each byte.
    const int c = getc_unlocked(data);
    // A file with too few lines leaves the offset at its end.
    if (c == EOF) break;
    if (c == '\n') ++skipped;
    // Polled once every 65536 bytes, to keep the loop quick yet stoppable.
    if ((++seen & 0xffff) == 0 && QuitRequested()) break;
  }
  layout->dataOffset = ftello(data);
  fclose(data);
  // Leaving the loop for a quit looks the same as reaching the end of the file, so the signal is
  // asked again.
  if (QuitRequested()) {
    *reason = "reading it was stopped by a quit signal";
    return false;
  }
  return true;
}

// Where the data is: after the blank line, or in the one file "data file" names; then its line
// and byte skips. Gives the size of the data's file.
bool PlaceData(const std::string& path, const NrrdFields& field, SequenceLayout* layout, long long* size,
               std::string* reason) {
  // The field is accepted under both spellings.
  std::string dataFile = field["data file"];
  if (dataFile.empty()) dataFile = field["datafile"];
  if (dataFile.empty()) {
    // Data in this same file can only be located by the blank line before it.
    if (!field.blankEnded) {
      *reason = "its header does not end (no blank line before the data) and names no data file";
      return false;
    }
    layout->dataPath = path;
    layout->dataOffset = field.headerEnd;
    std::string why;
    *size = FileSize(path, &why);
    if (*size < 0) {
      *reason = why.empty() ? "its data file " + path + " cannot be read" : "its data file " + why;
      return false;
    }
  } else {
    const std::vector<std::string> words = Words(dataFile);
    if (words.size() != 1 || words[0] == "LIST") {
      *reason = "\"data file: " + dataFile + "\" names more than one data file (one file plays)";
      return false;
    }
    if (!PlaceDataFile(path, words[0], &layout->dataPath, size, reason)) return false;
    layout->dataOffset = 0;
  }
  long long lineSkip = 0, byteSkip = 0;
  if (!field["line skip"].empty() && (!ParseLong(field["line skip"], &lineSkip) || lineSkip < 0)) lineSkip = 0;
  // Unlike the line skip, a negative value is kept here, because -1 has a meaning of its own
  // below.
  if (!field["byte skip"].empty() && !ParseLong(field["byte skip"], &byteSkip)) byteSkip = 0;
  // Lines go first: the byte skip counts from where they ended.
  if (lineSkip > 0 && !SkipLines(lineSkip, layout, reason)) return false;
  if (layout->encoding == SequenceLayout::Encoding::kRaw) {
    long long data = 0;
    // For -1 the skip is whatever precedes the last frames' bytes. 300 RGB frames of 640 x 480
    // take 276480000 bytes; in a file of 276481000 with the offset at 400, the skip is 600 and the
    // data starts at 1000.
    if (byteSkip == -1)
      byteSkip = Multiply(layout->frames, layout->FrameBytes(), &data) ? std::max(0LL, *size - layout->dataOffset - data) : 0;
    long long offset = 0;
    // Add guards against a skip so large that the sum overflows. An offset equal to the size
    // passes here and leaves CheckDataSize no bytes.
    if (!Add(layout->dataOffset, std::max(0LL, byteSkip), &offset) || offset > *size) {
      *reason = "its byte skip of " + std::to_string(byteSkip) + " bytes lies beyond the " + std::to_string(*size) +
                "-byte data file";
      return false;
    }
    layout->dataOffset = offset;
  } else {
    // For gzip the skip counts decoded bytes, so it cannot move the file offset. A negative skip,
    // -1 included, becomes 0.
    layout->skipDecoded = std::max(0LL, byteSkip);
  }
  return true;
}

// Slicer's sequences: the times as the list axis's index values (the axis counted without, or
// with, a component axis).
void ReadIndexTimes(const NrrdFields& field, const Axes& axes, SequenceLayout* layout) {
  // With a leading component axis and listAxis 4, "axis 3 index values" is tried first and then
  // "axis 4 index values". Without one, both names are the same.
  const int withoutComponents = axes.listAxis - (IsComponents(axes.kinds[0]) ? 1 : 0);
  for (int k : {withoutComponents, axes.listAxis}) {
    const std::string values = field.Key("axis " + std::to_string(k) + " index values");
    if (values.empty()) continue;
    std::vector<double> seconds;
    for (const std::string& word : Words(values)) {
      double value;
      // An unreadable word cuts the list short, and the count below then rejects it.
      if (!ParseDouble(word, &value)) break;
      seconds.push_back(value);
    }
    // Times are taken only when there is exactly one per frame; otherwise the timestamps stay as
    // they were.
    if (static_cast<long>(seconds.size()) == layout->frames) {
      layout->timestamps = seconds;
      return;
    }
  }
}

}  // namespace

bool NrrdFile::Takes(const RecordingCandidate& candidate) {
  // Matches the magic without its last digit, so the version is not checked here.
  return !candidate.folder && HasSequenceName(candidate.path) && candidate.start.compare(0, 7, "NRRD000") == 0;
}

bool NrrdFile::ReadHeader(const std::string& path, SequenceLayout* layout, std::string* reason) {
  *layout = SequenceLayout{};
  layout->format = "NRRD";
  FILE* file = OpenHeaderFile(path, reason);
  if (!file) return false;
  NrrdFields field;
  const bool read = ReadFields(file, &field, reason);
  fclose(file);
  if (!read) return false;
  Axes axes;
  if (!ReadAxes(field, layout, &axes, reason)) return false;
  // No default is assumed: a header without an encoding is refused.
  const std::string encoding = Lower(field["encoding"]);
  if (encoding == "raw") {
    layout->encoding = SequenceLayout::Encoding::kRaw;
  } else if (encoding == "gzip" || encoding == "gz") {
    layout->encoding = SequenceLayout::Encoding::kGzip;
  } else {
    *reason = "encoding " + (encoding.empty() ? std::string("(none)") : encoding) + " is not supported (raw and gzip play)";
    return false;
  }
  // The orientation is written with ":=", so it is looked up among the keys, under its exact name.
  if (!ApplyOrientation(field.Key("ultrasound image orientation"), layout, reason)) return false;
  ReadSpacing(field["space directions"], field["spacings"], axes.domainAxes, layout);
  long long size = 0;
  if (!PlaceData(path, field, layout, &size, reason)) return false;
  if (!CheckDataSize(*layout, size - layout->dataOffset, reason)) return false;
  field.frameKeys.Apply(layout);
  // Times from the per-frame keys take precedence; the index values fill in only when those gave
  // none.
  if (layout->timestamps.empty() && axes.listAxis >= 0) ReadIndexTimes(field, axes, layout);
  return true;
}

// The recording is built from the layout alone, as the header's stream is already closed by then.
std::unique_ptr<Recording> NrrdFile::Open(const std::string& path, std::string* reason) {
  SequenceLayout layout;
  if (!ReadHeader(path, &layout, reason)) return nullptr;
  return OpenSequenceRecording(layout, reason);
}
