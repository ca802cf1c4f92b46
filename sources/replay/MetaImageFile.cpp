/*
 * Turns a MetaImage text header into a SequenceLayout that says where the pixels lie and how they
 * are packed. ReadFields gathers the lines into MetaFields, ReadImage checks them and fills in the
 * picture's shape, and PlaceData finds the data's file and offset. Their order matters, since
 * PlaceData computes sizes from the frame count and components that ReadImage stored. The first
 * step to fail ends the reading with its reason. Pixel data is left to OpenSequenceRecording,
 * which gets the finished layout.
 */
#include "sources/replay/MetaImageFile.h"

#include "base/Text.h"
#include "platform/QuitSignal.h"
#include "sources/replay/RegularFile.h"
#include "sources/replay/SequenceHeader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

using namespace sequence;

namespace {

// The header's fields (names in lower case) up to ElementDataFile, and where the data starts.
struct MetaFields {
  std::map<std::string, std::string> fields;
  FrameKeys frameKeys;
  std::string dataFile;  // ElementDataFile's value
  long long headerEnd = 0;

  // A missing field reads as an empty string, so callers test for empty and cannot tell an absent
  // field from a blank one.
  std::string operator[](const char* name) const {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  }
};

// Succeeds only on reaching ElementDataFile, whatever else was read. Lines without "=" are passed
// over, and a repeated field keeps its last value.
bool ReadFields(FILE* file, MetaFields* meta, std::string* reason) {
  std::string text;
  LineRead read;
  while ((read = ReadHeaderLine(file, &text)) == LineRead::kLine) {
    if (QuitRequested() || ftello(file) > kMaxHeaderBytes) break;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = Trim(text.substr(0, equals));
    const std::string value = Trim(text.substr(equals + 1));
    // The frame keys get the first look, under the name as written; what they take does not enter
    // the fields.
    if (meta->frameKeys.Take(name, value)) continue;
    if (Lower(name) == "elementdatafile") {
      meta->dataFile = value;
      // The line has just been consumed, so this position is where LOCAL data begins.
      meta->headerEnd = ftello(file);
      return true;
    }
    meta->fields[Lower(name)] = value;
  }
  // After a break for a quit or the size limit, read is still kLine, so HeaderStop needs the file
  // as well to tell what ended the loop.
  const std::string stop = HeaderStop(read, file);
  *reason = stop.empty() ? "its header has no ElementDataFile line" : stop;
  return false;
}

// Sizes, element type, channels, orientation, spacing and compression from the fields.
bool ReadImage(const MetaFields& field, SequenceLayout* layout, std::string* reason) {
  long long dimensions = 0;
  if (!ParseLong(field["ndims"], &dimensions) || dimensions < 2 || dimensions > 4) {
    *reason = "NDims " + field["ndims"] + " is not a sequence of 2-D images (NDims 2, one frame, and 3 play)";
    return false;
  }
  std::vector<long long> sizes;
  // One size per dimension is what makes sizes[0], sizes[1] and, for four dimensions, sizes[2]
  // valid below.
  if (!ParseSizes(field["dimsize"], &sizes) || static_cast<long long>(sizes.size()) != dimensions) {
    *reason = "DimSize \"" + field["dimsize"] + "\" does not give " + std::to_string(dimensions) + " sizes";
    return false;
  }
  // "640 480 1 300" passes as 300 flat frames; "640 480 20 300" is refused.
  if (dimensions == 4 && sizes[2] != 1) {
    *reason = "its frames are 3-D volumes (DimSize " + field["dimsize"] + ")";
    return false;
  }
  // Limited before narrowing: 4294967936 would otherwise wrap to a believable width of 640 instead
  // of reaching CheckImageSize as a huge number.
  layout->width = static_cast<int>(std::min<long long>(sizes[0], 1 << 30));
  layout->height = static_cast<int>(std::min<long long>(sizes[1], 1 << 30));
  layout->frames = dimensions == 2 ? 1 : static_cast<long>(std::min<long long>(sizes.back(), 1L << 30));
  const std::string elementType = field["elementtype"];
  if (elementType != "MET_UCHAR") {
    *reason = "unsupported scalar type " + (elementType.empty() ? std::string("(none)") : elementType) +
              " (only MET_UCHAR plays)";
    return false;
  }
  // An absent count means gray, but an unreadable one becomes -1 so that it is not mistaken for
  // gray.
  long long channels = 1;
  if (!field["elementnumberofchannels"].empty() && !ParseLong(field["elementnumberofchannels"], &channels)) channels = -1;
  layout->components = static_cast<int>(std::max<long long>(-1, std::min<long long>(channels, 1000)));
  if (Lower(field["binarydata"]) == "false") {
    *reason = "its data is text (BinaryData = False), not binary";
    return false;
  }
  if (!CheckImageSize(*layout, reason)) return false;
  if (!ApplyOrientation(field["ultrasoundimageorientation"], layout, reason)) return false;
  const std::vector<std::string> spacing = Words(field["elementspacing"]);
  // Only the two image axes matter. A single value sets neither, and an unreadable one becomes 0.
  for (size_t axis = 0; axis < 2 && spacing.size() >= 2; ++axis)
    if (!ParseDouble(spacing[axis], &layout->spacing[axis])) layout->spacing[axis] = 0.0;

  const std::string compressed = Lower(field["compresseddata"]);
  // Anything but "true", a missing field included, means raw.
  layout->encoding = compressed == "true" ? SequenceLayout::Encoding::kZlib : SequenceLayout::Encoding::kRaw;
  if (layout->encoding == SequenceLayout::Encoding::kZlib) {
    long long compressedSize;
    if (ParseLong(field["compresseddatasize"], &compressedSize)) layout->compressedBytes = compressedSize;
  }
  return true;
}

// Where the data lies: after the header (LOCAL), or in the one file ElementDataFile names,
// after HeaderSize bytes. Gives the bytes from the data's start to the end of its file.
bool PlaceData(const std::string& path, const MetaFields& field, SequenceLayout* layout, long long* available,
               std::string* reason) {
  const std::string& dataFile = field.dataFile;
  if (Lower(dataFile) == "local") {
    layout->dataPath = path;
    layout->dataOffset = field.headerEnd;
    *available = FileSize(path, reason) - field.headerEnd;
    return true;
  }
  // Rejects an empty name, a list of files, a numbered pattern containing "%", and a value of
  // several words.
  if (dataFile.empty() || Lower(dataFile).rfind("list", 0) == 0 || dataFile.find('%') != std::string::npos ||
      Words(dataFile).size() != 1) {
    *reason = "ElementDataFile \"" + dataFile + "\" names more than one data file (one file plays)";
    return false;
  }
  long long size = 0;
  if (!PlaceDataFile(path, dataFile, &layout->dataPath, &size, reason)) return false;
  long long headerSize = 0;
  if (!field["headersize"].empty() && !ParseLong(field["headersize"], &headerSize)) headerSize = 0;
  long long data = 0;
  // With -1 the offset is counted back from the file's end: 300 gray frames of 640 x 480 take
  // 92160000 bytes, so a file of 92160512 bytes has its data at 512. A file that is too short
  // gives 0.
  if (headerSize == -1) headerSize = Multiply(layout->frames, layout->FrameBytes(), &data) ? std::max(0LL, size - data) : 0;
  layout->dataOffset = std::max(0LL, headerSize);
  *available = size - layout->dataOffset;
  return true;
}

}  // namespace

// Only the start of the file is at hand here, so the decision rests on its first line, "ObjectType
// = Image" for example, with the case of the name ignored.
bool MetaImageFile::Takes(const RecordingCandidate& candidate) {
  if (candidate.folder || !HasSequenceName(candidate.path)) return false;
  const std::string first = candidate.start.substr(0, candidate.start.find('\n'));
  const size_t equals = first.find('=');
  return equals != std::string::npos && Lower(Trim(first.substr(0, equals))) == "objecttype";
}

bool MetaImageFile::ReadHeader(const std::string& path, SequenceLayout* layout, std::string* reason) {
  *layout = SequenceLayout{};
  layout->format = "MetaImage";
  FILE* file = OpenHeaderFile(path, reason);
  if (!file) return false;
  MetaFields fields;
  const bool read = ReadFields(file, &fields, reason);
  fclose(file);
  if (!read || !ReadImage(fields, layout, reason)) return false;
  long long available = 0;
  if (!PlaceData(path, fields, layout, &available, reason)) return false;
  if (!CheckDataSize(*layout, available, reason)) return false;
  // Applied last, when the frame count is settled and the data's size has been checked.
  fields.frameKeys.Apply(layout);
  return true;
}

std::unique_ptr<Recording> MetaImageFile::Open(const std::string& path, std::string* reason) {
  SequenceLayout layout;
  if (!ReadHeader(path, &layout, reason)) return nullptr;
  return OpenSequenceRecording(layout, reason);
}
