/*
 * Turns a MetaImage or NRRD file into a playable recording in two steps. ReadSequenceHeader picks
 * a parser by the first bytes, and the parser fills a SequenceLayout with the image size,
 * encoding, data position, flips, spacing and the times and status of the frames. CheckDataSize
 * compares the claimed frames with the data present before the tables sized by the frame count are
 * made. OpenSequenceRecording then takes the layout, leaves out frames whose status is not OK, and
 * returns a SequenceRecording that reads raw frames by offset and compressed ones by decoding
 * forwards.
 */
#include "sources/replay/SequenceFile.h"

#include "platform/QuitSignal.h"
#include "sources/replay/RegularFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>

namespace {

// Carriage returns count as blanks, so a header with CRLF line ends gives the same names and
// values as one with LF.
std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The whole text must be one decimal number in range: " 42 " gives 42, while "12px", an empty text
// and a number too large for long long give false and leave *value as it was. errno is cleared
// first because strtoll sets it only on failure.
bool ParseLong(const std::string& text, long long* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const long long parsed = strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

// Range is not tested here, unlike in ParseLong: "1e999" comes back as infinity and "nan" as NaN.
// A caller that needs a finite number tests for it, as ReadNrrdSpacing does.
bool ParseDouble(const std::string& text, double* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  const double parsed = strtod(t.c_str(), &end);
  if (*end != '\0') return false;
  *value = parsed;
  return true;
}

// Stops at the first word that is not a whole number of 0 or more. An empty text gives true with
// no sizes, so callers compare the count with the dimension. A size of 0 passes here and is left
// to the later checks.
bool ParseSizes(const std::string& text, std::vector<long long>* sizes) {
  sizes->clear();
  for (const std::string& word : Words(text)) {
    long long size;
    if (!ParseLong(word, &size) || size < 0) return false;
    sizes->push_back(size);
  }
  return true;
}

// The folder part of path, with its separator ("" for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// A relative name is taken from the header's folder, not from the working directory: "/a/run.mhd"
// naming "run.raw" gives "/a/run.raw".
std::string Resolve(const std::string& headerPath, const std::string& name) {
  return !name.empty() && name[0] == '/' ? name : FolderOf(headerPath) + name;
}

// The size of a regular file; -1 when it cannot be looked at, or (with the reason) when it is
// anything else, which is never opened.
long long FileSize(const std::string& path, std::string* reason) {
  struct stat info;
  // This -1 leaves reason untouched, the next one fills it. DataFileFault tells the two cases
  // apart by whether the text is empty.
  if (stat(path.c_str(), &info) != 0) return -1;
  if (IsNotRegularFile(path, reason)) return -1;
  return info.st_size;
}

// Why a data file's size cannot be had: the file is not a regular one, or it cannot be read.
std::string DataFileFault(const std::string& path, const std::string& why) {
  return why.empty() ? "its data file " + path + " cannot be read" : "its data file " + why;
}

// Sums and products of sizes from a header, checked: false when one would overflow.
bool Add(long long a, long long b, long long* sum) {
  return !__builtin_add_overflow(a, b, sum);
}
bool Multiply(long long a, long long b, long long* product) {
  return !__builtin_mul_overflow(a, b, product);
}

// Headers are read line by line with bounds, so that a file without line ends (or a huge one)
// neither takes all memory nor holds up a quit signal.
const long long kMaxHeaderBytes = 256LL << 20;
const size_t kMaxHeaderLine = 64u << 20;

// kLine also covers a last line without a line end, and kEnd means that nothing was left to read.
// After kTooLong or kQuit the line holds only its beginning.
enum class LineRead { kLine, kEnd, kTooLong, kQuit };

// The line keeps its '\n'. The unlocked read saves taking the stream's lock for each byte; it
// relies on the FILE being used by one thread, which holds because ReadSequenceHeader opens it and
// closes it again before returning.
LineRead ReadHeaderLine(FILE* file, std::string* line) {
  line->clear();
  for (;;) {
    const int c = getc_unlocked(file);
    if (c == EOF) return line->empty() ? LineRead::kEnd : LineRead::kLine;
    line->push_back(static_cast<char>(c));
    if (c == '\n') return LineRead::kLine;
    if (line->size() >= kMaxHeaderLine) return LineRead::kTooLong;
    // Asked once per 65536 bytes of a single line. Between lines the two header parsers ask for
    // themselves.
    if ((line->size() & 0xffff) == 0 && QuitRequested()) return LineRead::kQuit;
  }
}

// Why a header read stopped early, or "" for the end of the file.
std::string HeaderStop(LineRead read, FILE* file) {
  // The parsers also leave their loops on a quit signal or past the total size while the last read
  // was still kLine, so read alone does not tell why. That is why both conditions are tested again
  // here, the quit signal first.
  if (read == LineRead::kQuit || QuitRequested()) return "reading it was stopped by a quit signal";
  if (read == LineRead::kTooLong || ftello(file) > kMaxHeaderBytes)
    return "its header is too large (a line over 64 MiB, or more than 256 MiB before the data)";
  return "";
}

std::string Plural(long long count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Per-frame keys of the form Seq_Frame<digits>_<field>, collected as they come.
struct FrameKeys {
  // Both maps go by stored frame number, so the keys may come in any order, and a later readable
  // value replaces an earlier one. A frame without an entry in statusOk counts as OK.
  std::map<long, double> timestamps;
  std::map<long, bool> statusOk;

  // True when name was such a key (then it is taken).
  bool Take(const std::string& name, const std::string& value) {
    // "seq_frame" is 9 characters long, so the digits start at 9. In "Seq_Frame0012_Timestamp" the
    // next underscore is at 13, which gives the digits "0012", frame 12, and the field
    // "timestamp".
    if (Lower(name.substr(0, 9)) != "seq_frame") return false;
    const size_t underscore = name.find('_', 9);
    if (underscore == std::string::npos || underscore == 9) return false;
    long long frame;
    if (!ParseLong(name.substr(9, underscore - 9), &frame) || frame < 0) return false;
    if (frame >= kMaxRecordedFrames) return true;  // beyond any recording that plays: not kept
    const std::string field = Lower(name.substr(underscore + 1));
    if (field == "timestamp") {
      double seconds;
      if (ParseDouble(value, &seconds)) timestamps[static_cast<long>(frame)] = seconds;
    } else if (field == "imagestatus" || field == "status") {
      // Whatever is not "ok" in some mix of cases counts as not OK, an empty value included.
      statusOk[static_cast<long>(frame)] = Lower(Trim(value)) == "ok";
    }
    // A frame key with another field is reported as taken although nothing is kept, which keeps it
    // out of the parser's own maps.
    return true;
  }

  void Apply(SequenceLayout* layout) const {
    layout->timestamps.clear();
    // Times are all or nothing: if one frame lacks its time the list is emptied, and the recording
    // counts as having none. With 3 frames and times for 0, 1 and 5 the size test passes, then the
    // search fails at frame 2 and the two times already copied are dropped.
    if (static_cast<long>(timestamps.size()) >= layout->frames) {
      for (long i = 0; i < layout->frames; ++i) {
        auto found = timestamps.find(i);
        if (found == timestamps.end()) {
          layout->timestamps.clear();
          break;
        }
        layout->timestamps.push_back(found->second);
      }
    }
    // Sized by the header's frame count, so the parsers call Apply only after CheckDataSize has
    // accepted that count. A status for a frame beyond it is ignored.
    layout->statusOk.assign(layout->frames, true);
    for (const auto& [frame, ok] : statusOk)
      if (frame < layout->frames) layout->statusOk[frame] = ok;
  }
};

// The orientation code of an ultrasound image: marked (M) or unmarked (U) side along x, near (N)
// or far (F) along y, and for PLUS's three-letter codes (MFA, UFD, ...) a third letter for the
// third axis, which changes nothing within a 2-D frame. False for codes this reader does not turn:
// the transposed ones (FM, NU, ...), which store depth along x, and unknown ones.
bool ApplyOrientation(const std::string& value, SequenceLayout* layout, std::string* reason) {
  const std::string o = Trim(value);
  if (o.empty()) return true;
  // The letters are compared as they stand, so "mf" is refused. A missing orientation has already
  // returned true and turns nothing.
  if ((o.size() == 2 || (o.size() == 3 && isalpha(static_cast<unsigned char>(o[2])))) && (o[0] == 'M' || o[0] == 'U') &&
      (o[1] == 'F' || o[1] == 'N')) {
    // MF is the order frames are played in and changes nothing; UF mirrors each row, MN turns the
    // rows top to bottom, and UN does both.
    layout->flipColumns = o[0] == 'U';
    layout->flipRows = o[1] == 'N';
    return true;
  }
  *reason = "image orientation " + o + " is not supported (MF, MN, UF and UN play, with any third letter: MFA, UFD, ...)";
  return false;
}

// Checks the data part against what the header says.
// Deflate cannot decode to more than about 1032 times its compressed size.
const long long kMaxInflateRatio = 1032;

// The bytes a gzip data part decodes to, every member counted (read to the end, discarding the
// output; stops past limit); -1 when it cannot be decoded or a quit signal came.
long long GzipDecodedSize(const SequenceLayout& layout, long long available, long long limit) {
  std::string why;
  const int fd = OpenRegularFile(layout.dataPath, &why);
  if (fd < 0) return -1;
  z_stream zip{};
  if (inflateInit2(&zip, 32 + MAX_WBITS) != Z_OK) {
    close(fd);
    return -1;
  }
  std::vector<unsigned char> in(1 << 16), out(1 << 16);
  long long total = 0, at = layout.dataOffset;
  const long long end = layout.dataOffset + available;
  int result = Z_OK;
  // Stopping past the limit bounds the work, since the caller only asks whether the total equals
  // it. A stop in the middle of a stream leaves result at Z_OK and so returns -1.
  while (total <= limit && !QuitRequested()) {
    if (zip.avail_in == 0) {
      // Reads stay inside the data part. At its end got is 0 and the loop ends with the last
      // result; if that is not Z_STREAM_END, the stream was cut short.
      const ssize_t got = at < end ? pread(fd, in.data(), static_cast<size_t>(std::min<long long>(in.size(), end - at)), at) : 0;
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      at += got;
      zip.next_in = in.data();
      zip.avail_in = static_cast<uInt>(got);
    }
    zip.next_out = out.data();
    zip.avail_out = static_cast<uInt>(out.size());
    result = inflate(&zip, Z_NO_FLUSH);
    total += static_cast<long long>(out.size() - zip.avail_out);
    if (result == Z_STREAM_END) {
      // Another member may follow.
      if (zip.avail_in == 0 && at >= end) break;
      // The output total carries on over the reset, while result goes back to Z_OK: the next
      // member has to reach its own end too. Bytes after the last member that are no gzip header
      // therefore make the whole count -1.
      if (inflateReset(&zip) != Z_OK) break;
      result = Z_OK;
    } else if (result != Z_OK && !(result == Z_BUF_ERROR && zip.avail_in == 0)) {
      // Z_BUF_ERROR with no input left only says that inflate needs more bytes, so the loop goes
      // round to read them. Other results here mean data that cannot be decoded.
      break;
    }
  }
  inflateEnd(&zip);
  close(fd);
  return result == Z_STREAM_END && !QuitRequested() ? total : -1;
}

// How strict the check is depends on the encoding. Raw data must match to the byte and gzip data
// must decode to the needed size, tested modulo 2^32 first. For zlib data the decoded size is not
// known here, so a stream that is too short shows only when a frame is read. available counts from
// dataOffset and is negative when the file's size could not be had or the offset lies beyond its
// end.
bool CheckDataSize(const SequenceLayout& layout, long long available, std::string* reason) {
  const std::string what = Plural(layout.frames, "frame") + " of " + std::to_string(layout.width) + " x " +
                           std::to_string(layout.height) + " x " + std::to_string(layout.components);
  // The overflow test comes first because the comparisons below rely on needed being a true sum.
  // The skipped bytes count as well, as they have to be decoded before frame 0.
  long long frameData = 0, needed = 0;
  if (!Multiply(layout.frames, layout.FrameBytes(), &frameData) || !Add(layout.skipDecoded, frameData, &needed)) {
    *reason = "the header contradicts any data size: " + what + " and a skip of " +
              std::to_string(layout.skipDecoded) + " bytes are more than a file can hold";
    return false;
  }
  if (available < 0) {
    *reason = "cannot read its data file " + layout.dataPath;
    return false;
  }
  long long most = 0;
  // For example, 100 frames of 640 x 480 gray need 30720000 bytes. At 1032 to 1 that takes at
  // least 29768 compressed bytes, so a data part of 29767 is refused.
  if (layout.encoding != SequenceLayout::Encoding::kRaw &&
      (!Multiply(available, kMaxInflateRatio, &most) || needed > most)) {
    // Checked before any table of frames is made: the header alone cannot make it large.
    *reason = "the header contradicts its data size: " + what + " need " + std::to_string(needed) +
              " bytes, more than " + std::to_string(available) + " compressed bytes can hold";
    return false;
  }
  switch (layout.encoding) {
    case SequenceLayout::Encoding::kRaw:
      if (available < needed) {
        *reason = "the data part is truncated: " + what + " need " + std::to_string(needed) + " bytes, it holds " +
                  std::to_string(available);
        return false;
      }
      // Raw data has no marks of its own, so a surplus is the one sign that the header's sizes are
      // wrong: 641 columns read as 640 would shear the picture and shift the frames after it.
      if (available > needed) {
        *reason = "the header contradicts its data size: " + what + " need " + std::to_string(needed) +
                  " bytes, the data part holds " + std::to_string(available);
        return false;
      }
      return true;
    case SequenceLayout::Encoding::kZlib:
      if (available == 0) {
        *reason = "the data part is truncated: it is empty";
        return false;
      }
      // A CompressedDataSize of 0 or less counts as not given.
      if (layout.compressedBytes > 0 && layout.compressedBytes != available) {
        *reason = "the header contradicts its data size: CompressedDataSize is " +
                  std::to_string(layout.compressedBytes) + " bytes, the data part holds " + std::to_string(available);
        return false;
      }
      return true;
    case SequenceLayout::Encoding::kGzip: {
      // A gzip stream ends with its decoded length (modulo 2^32).
      unsigned char trailer[4];
      std::string why;
      const int fd = OpenRegularFile(layout.dataPath, &why);
      // A gzip member has a header of at least 10 bytes and a trailer of 8, hence the 18. The
      // length is the last four bytes of the data part.
      const bool read = fd >= 0 && available >= 18 && pread(fd, trailer, 4, layout.dataOffset + available - 4) == 4;
      if (fd >= 0) close(fd);
      if (!read) {
        *reason = "the data part is truncated: " + std::to_string(available) + " bytes cannot hold a gzip stream";
        return false;
      }
      // The lowest byte comes first: 00 C0 D4 01 gives 30720000, which is 100 frames of 640 x 480
      // gray. The top byte is widened to unsigned before its shift, so that it does not run into
      // the sign bit of an int.
      const uint32_t decoded = trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<uint32_t>(trailer[3]) << 24;
      // needed is cut to 32 bits like the trailer, so lengths over 4 GiB can match too. A match
      // spares decoding the whole data part.
      if (decoded == static_cast<uint32_t>(needed)) return true;
      // The trailer gives only the last member's size: data of several members is decoded and
      // counted.
      const long long whole = GzipDecodedSize(layout, available, needed);
      if (whole == needed) return true;
      // GzipDecodedSize returns -1 for a quit signal as well as for damaged data, so the signal is
      // asked for again to give the right reason.
      if (QuitRequested()) {
        *reason = "reading it was stopped by a quit signal";
        return false;
      }
      *reason = "the header contradicts its data size: " + what + " need " + std::to_string(needed) +
                " bytes, the gzip data decodes to " +
                (whole >= 0 ? std::to_string(whole) : std::to_string(decoded) + " (modulo 4 GiB), or it is truncated");
      return false;
    }
  }
  return false;
}

// Both parsers call this before they multiply sizes or allocate frames. Within these limits a
// frame takes at most 4096 x 4096 x 3 = 50331648 bytes, which fits the int and uInt counts used
// later.
bool CheckImageSize(const SequenceLayout& layout, std::string* reason) {
  if (layout.width <= 0 || layout.height <= 0) {
    *reason = "its images are empty";
    return false;
  }
  if (layout.width > kMaxRecordedSide || layout.height > kMaxRecordedSide) {
    *reason = "its images of " + std::to_string(layout.width) + " x " + std::to_string(layout.height) +
              " are larger than " + std::to_string(kMaxRecordedSide) + " pixels on a side";
    return false;
  }
  if (layout.components != 1 && layout.components != 3) {
    *reason = std::to_string(layout.components) + " components per pixel are not supported (1 gray or 3 RGB play)";
    return false;
  }
  if (layout.frames <= 0) {
    *reason = "it holds no frames";
    return false;
  }
  if (layout.frames > kMaxRecordedFrames) {
    *reason = "its " + Plural(layout.frames, "frame") + " are more than the " + std::to_string(kMaxRecordedFrames) +
              " a recording may hold";
    return false;
  }
  return true;
}

// Fields are collected first and judged afterwards, so their order does not matter.
// ElementDataFile is the exception: it ends the header, and lines after it are not read as fields.
// Names are kept in lower case, and a repeated field replaces the earlier one.
bool ReadMetaImageHeader(FILE* file, const std::string& path, SequenceLayout* layout, std::string* reason) {
  layout->format = "MetaImage";
  std::map<std::string, std::string> fields;
  FrameKeys frameKeys;
  std::string dataFile;
  std::string text;
  LineRead read;
  bool ended = false;
  while ((read = ReadHeaderLine(file, &text)) == LineRead::kLine) {
    if (QuitRequested() || ftello(file) > kMaxHeaderBytes) break;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    const std::string name = Trim(text.substr(0, equals));
    const std::string value = Trim(text.substr(equals + 1));
    if (frameKeys.Take(name, value)) continue;
    if (Lower(name) == "elementdatafile") {
      dataFile = value;
      ended = true;
      break;
    }
    fields[Lower(name)] = value;
  }
  if (!ended) {
    const std::string stop = HeaderStop(read, file);
    *reason = stop.empty() ? "its header has no ElementDataFile line" : stop;
    return false;
  }
  // The stream now stands just behind the ElementDataFile line, which is where LOCAL data begins.
  const long long headerEnd = ftello(file);

  auto field = [&fields](const char* name) {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  };
  long long dimensions = 0;
  if (!ParseLong(field("ndims"), &dimensions) || dimensions < 2 || dimensions > 4) {
    *reason = "NDims " + field("ndims") + " is not a sequence of 2-D images (NDims 2, one frame, and 3 play)";
    return false;
  }
  std::vector<long long> sizes;
  if (!ParseSizes(field("dimsize"), &sizes) || static_cast<long long>(sizes.size()) != dimensions) {
    *reason = "DimSize \"" + field("dimsize") + "\" does not give " + std::to_string(dimensions) + " sizes";
    return false;
  }
  // Four axes play only with a third size of 1: "640 480 1 300" gives 300 frames, while "640 480
  // 20 300" is refused as 300 volumes.
  if (dimensions == 4 && sizes[2] != 1) {
    *reason = "its frames are 3-D volumes (DimSize " + field("dimsize") + ")";
    return false;
  }
  // Sizes are clamped before they are narrowed, so that a huge one cannot wrap round to a valid
  // one. 4294967936 would become 640 as an int; clamped to 1 << 30 it is refused by
  // CheckImageSize.
  layout->width = static_cast<int>(std::min<long long>(sizes[0], 1 << 30));
  layout->height = static_cast<int>(std::min<long long>(sizes[1], 1 << 30));
  layout->frames = dimensions == 2 ? 1 : static_cast<long>(std::min<long long>(sizes.back(), 1L << 30));
  const std::string elementType = field("elementtype");
  if (elementType != "MET_UCHAR") {
    *reason = "unsupported scalar type " + (elementType.empty() ? std::string("(none)") : elementType) +
              " (only MET_UCHAR plays)";
    return false;
  }
  long long channels = 1;
  // A missing channel count means 1. An unreadable one becomes -1, which CheckImageSize refuses,
  // and the clamp below keeps values that are far out of range refused too.
  if (!field("elementnumberofchannels").empty() && !ParseLong(field("elementnumberofchannels"), &channels)) channels = -1;
  layout->components = static_cast<int>(std::max<long long>(-1, std::min<long long>(channels, 1000)));
  if (Lower(field("binarydata")) == "false") {
    *reason = "its data is text (BinaryData = False), not binary";
    return false;
  }
  if (!CheckImageSize(*layout, reason)) return false;
  if (!ApplyOrientation(field("ultrasoundimageorientation"), layout, reason)) return false;
  const std::vector<std::string> spacing = Words(field("elementspacing"));
  // The first entry is the column spacing and the second the row spacing; further entries are
  // ignored. With fewer than two entries neither is taken.
  for (size_t axis = 0; axis < 2 && spacing.size() >= 2; ++axis)
    if (!ParseDouble(spacing[axis], &layout->spacing[axis])) layout->spacing[axis] = 0.0;

  const std::string compressed = Lower(field("compresseddata"));
  // Only "true", in whatever case, means compressed. A missing field or other text means raw, and
  // the exact size check for raw data then has to agree.
  layout->encoding = compressed == "true" ? SequenceLayout::Encoding::kZlib : SequenceLayout::Encoding::kRaw;
  if (layout->encoding == SequenceLayout::Encoding::kZlib) {
    long long compressedSize;
    if (ParseLong(field("compresseddatasize"), &compressedSize)) layout->compressedBytes = compressedSize;
  }

  long long available;
  if (Lower(dataFile) == "local") {
    layout->dataPath = path;
    layout->dataOffset = headerEnd;
    // When the size cannot be had, FileSize gives -1 and the difference is negative, which
    // CheckDataSize refuses.
    available = FileSize(path, reason) - headerEnd;
  } else {
    // A list, or a pattern such as "slice%03d.raw 1 10 1", spreads the frames over several files.
    // Because the words are counted, a single name with a blank in it is refused as well.
    if (dataFile.empty() || Lower(dataFile).rfind("list", 0) == 0 || dataFile.find('%') != std::string::npos ||
        Words(dataFile).size() != 1) {
      *reason = "ElementDataFile \"" + dataFile + "\" names more than one data file (one file plays)";
      return false;
    }
    layout->dataPath = Resolve(path, dataFile);
    std::string why;
    const long long size = FileSize(layout->dataPath, &why);
    if (size < 0) {
      *reason = DataFileFault(layout->dataPath, why);
      return false;
    }
    long long headerSize = 0;
    if (!field("headersize").empty() && !ParseLong(field("headersize"), &headerSize)) headerSize = 0;
    long long data = 0;
    // A HeaderSize of -1 puts the frames at the end of the file: with 30720500 bytes and 30720000
    // of frames, the data starts at 500. For a file shorter than its frames the difference is held
    // at 0, so that CheckDataSize sees the whole file. Other negative values count as 0 on the
    // next line.
    if (headerSize == -1) headerSize = Multiply(layout->frames, layout->FrameBytes(), &data) ? std::max(0LL, size - data) : 0;
    layout->dataOffset = std::max(0LL, headerSize);
    available = size - layout->dataOffset;
  }
  if (!CheckDataSize(*layout, available, reason)) return false;
  frameKeys.Apply(layout);
  return true;
}

bool IsEightBitUnsigned(const std::string& type) {
  const std::string t = Lower(Trim(type));
  return t == "uchar" || t == "unsigned char" || t == "uint8" || t == "uint8_t";
}

// The length of each image axis's vector in "space directions: (a,b,c) (d,e,f) none", or its
// "spacings:" entry; an axis that gives neither keeps 0.
void ReadNrrdSpacing(const std::string& directions, const std::string& spacings, const std::vector<size_t>& domainAxes,
                     SequenceLayout* layout) {
  // Holds one entry per axis of the file, "none" included, so that its index is an axis number.
  // For "none (0.1,0,0) (0,0.2,0) none" with domainAxes {1, 2}, x takes entry 1 and y entry 2,
  // giving 0.1 and 0.2.
  std::vector<std::string> perAxis;
  if (!directions.empty()) {
    for (size_t at = 0; at < directions.size();) {
      at = directions.find_first_not_of(" \t", at);
      if (at == std::string::npos) break;
      // A vector runs to its closing parenthesis, because it may have blanks after its commas;
      // other words end at the next blank.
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
    if (axis < perAxis.size() && perAxis[axis].size() > 2 && perAxis[axis][0] == '(') {
      std::string inner = perAxis[axis].substr(1, perAxis[axis].size() - 2);
      std::replace(inner.begin(), inner.end(), ',', ' ');
      // The spacing is the length of the vector, and its direction is dropped: (0.06,0.08,0) gives
      // 0.1. If one component cannot be read, the length stays 0. The spacings entry is looked at
      // only for an axis without a vector.
      double sum = 0.0;
      bool read = true;
      for (const std::string& word : Words(inner)) {
        double v;
        read = read && ParseDouble(word, &v);
        if (read) sum += v * v;
      }
      if (read) length = std::sqrt(sum);
    } else if (axis < spacingWords.size() && !ParseDouble(spacingWords[axis], &length)) {
      length = 0.0;
    }
    // Infinity, NaN, zero and negative lengths become 0, the value for a spacing that is not
    // given.
    layout->spacing[i] = std::isfinite(length) && length > 0.0 ? length : 0.0;
  }
}

bool ReadNrrdHeader(FILE* file, const std::string& path, SequenceLayout* layout, std::string* reason) {
  layout->format = "NRRD";
  // Fields ("name: value") are kept under lower-case names and found in whatever case they were
  // written. Keys ("name:=value") keep their case and have to match it exactly.
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> keys;
  FrameKeys frameKeys;
  std::string text;
  LineRead read;
  bool blankEnded = false;
  bool first = true;
  while ((read = ReadHeaderLine(file, &text)) == LineRead::kLine) {
    if (QuitRequested() || ftello(file) > kMaxHeaderBytes) break;
    if (first) {  // the magic line, checked by the caller
      first = false;
      continue;
    }
    // The first blank line ends the header, and attached data starts right behind it. A line with
    // only spaces or a carriage return counts as blank too.
    if (Trim(text).empty()) {
      blankEnded = true;
      break;
    }
    if (text[0] == '#') continue;
    const size_t keySeparator = text.find(":=");
    const size_t fieldSeparator = text.find(": ");
    // The separator that comes first decides. "axis 2 index values:=0 0.1" is a key, while
    // "content: a:=b" is a field with the value "a:=b".
    if (keySeparator != std::string::npos && (fieldSeparator == std::string::npos || keySeparator < fieldSeparator)) {
      const std::string name = text.substr(0, keySeparator);
      const std::string value = Trim(text.substr(keySeparator + 2));
      if (!frameKeys.Take(Trim(name), value)) keys[Trim(name)] = value;
    } else if (fieldSeparator != std::string::npos) {
      fields[Lower(Trim(text.substr(0, fieldSeparator)))] = Trim(text.substr(fieldSeparator + 2));
    }
  }
  // A header that simply ends without a blank line is let through for now: that is allowed when
  // the data is in another file, which is known only once the data file field has been looked up.
  if (!blankEnded) {
    const std::string stop = HeaderStop(read, file);
    if (!stop.empty()) {
      *reason = stop;
      return false;
    }
  }
  const long long headerEnd = ftello(file);

  auto field = [&fields](const char* name) {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
  };
  if (!IsEightBitUnsigned(field("type"))) {
    *reason = "unsupported scalar type " + (field("type").empty() ? std::string("(none)") : field("type")) +
              " (only 8-bit unsigned plays)";
    return false;
  }
  long long dimension = 0;
  std::vector<long long> sizes;
  if (!ParseLong(field("dimension"), &dimension) || !ParseSizes(field("sizes"), &sizes) ||
      static_cast<long long>(sizes.size()) != dimension || dimension < 2) {
    *reason = "its dimension \"" + field("dimension") + "\" and sizes \"" + field("sizes") + "\" disagree";
    return false;
  }
  std::vector<std::string> kinds = Words(field("kinds"));
  if (kinds.empty()) {
    // Without kinds: width, height and, when there is a third axis, frames.
    if (dimension > 3) {
      *reason = "it has " + std::to_string(dimension) + " axes and no kinds to tell which lists the frames";
      return false;
    }
    kinds = dimension == 2 ? std::vector<std::string>{"domain", "domain"}
                           : std::vector<std::string>{"domain", "domain", "list"};
  }
  if (static_cast<long long>(kinds.size()) != dimension) {
    *reason = "its kinds \"" + field("kinds") + "\" do not match its " + std::to_string(dimension) + " axes";
    return false;
  }
  // Accepted axis orders: [components] width height [1] [frames].
  auto isList = [](const std::string& kind) { return kind == "list" || kind == "time"; };
  auto isComponents = [](const std::string& kind) {
    return kind == "vector" || kind == "RGB-color" || kind == "3-color" || kind == "4-color" || kind == "covariant-vector";
  };
  size_t axis = 0;
  int listAxis = -1;
  // The last axis is left out of the search, since that is where the frames belong. There are at
  // least two kinds at this point, so end() - 1 is valid.
  if (std::find_if(kinds.begin(), kinds.end() - 1, isList) != kinds.end() - 1) {
    *reason = "its frame axis comes before its image axes (kinds \"" + field("kinds") +
              "\": an older layout that interleaves the frames pixel by pixel); only sequences with the frame axis "
              "last play";
    return false;
  }
  // The component count comes from the size of the axis, not from its kind, so an axis of 4 colors
  // gets through here and is refused by CheckImageSize.
  if (isComponents(kinds[0])) {
    layout->components = static_cast<int>(std::min<long long>(sizes[0], 1000));
    ++axis;
  }
  std::vector<long long> domains;
  std::vector<size_t> domainAxes;  // the axis of each domain
  // Kinds "vector domain domain list" with sizes "3 640 480 300" give 3 components, domains {640,
  // 480}, domainAxes {1, 2}, listAxis 3 and 300 frames. A kind that does not fit breaks out early,
  // and the test after the loop sees that from axis falling short of the end.
  for (; axis < kinds.size(); ++axis) {
    if (isList(kinds[axis])) {
      if (axis + 1 != kinds.size()) break;
      listAxis = static_cast<int>(axis);
      layout->frames = static_cast<long>(std::min<long long>(sizes[axis], 1L << 30));
    } else if (kinds[axis] == "domain" || kinds[axis] == "space" || kinds[axis] == "none" || kinds[axis] == "???") {
      domains.push_back(sizes[axis]);
      domainAxes.push_back(axis);
    } else {
      break;
    }
  }
  // A third image axis beside a frame axis must have size 1, or the frames would be volumes.
  if (axis != kinds.size() || domains.size() < 2 || domains.size() > 3 ||
      (domains.size() == 3 && listAxis >= 0 && domains[2] != 1)) {
    *reason = "its axes (kinds \"" + field("kinds") + "\", sizes \"" + field("sizes") +
              "\") are not a sequence of 2-D images";
    return false;
  }
  layout->width = static_cast<int>(std::min<long long>(domains[0], 1 << 30));
  layout->height = static_cast<int>(std::min<long long>(domains[1], 1 << 30));
  // Without a frame axis a third image axis counts the frames: three domains of 640, 480 and 300
  // play as 300 frames, and two domains as a single one.
  if (listAxis < 0) layout->frames = domains.size() == 3 ? static_cast<long>(std::min<long long>(domains[2], 1L << 30)) : 1;
  if (!CheckImageSize(*layout, reason)) return false;

  const std::string encoding = Lower(field("encoding"));
  if (encoding == "raw") {
    layout->encoding = SequenceLayout::Encoding::kRaw;
  } else if (encoding == "gzip" || encoding == "gz") {
    layout->encoding = SequenceLayout::Encoding::kGzip;
  } else {
    *reason = "encoding " + (encoding.empty() ? std::string("(none)") : encoding) + " is not supported (raw and gzip play)";
    return false;
  }
  auto key = [&keys](const std::string& name) {
    auto found = keys.find(name);
    return found == keys.end() ? std::string() : found->second;
  };
  if (!ApplyOrientation(key("ultrasound image orientation"), layout, reason)) return false;
  ReadNrrdSpacing(field("space directions"), field("spacings"), domainAxes, layout);

  // Where the data is: after the blank line, or in the one file "data file" names.
  std::string dataFile = field("data file");
  if (dataFile.empty()) dataFile = field("datafile");
  if (dataFile.empty()) {
    if (!blankEnded) {
      *reason = "its header does not end (no blank line before the data) and names no data file";
      return false;
    }
    layout->dataPath = path;
    layout->dataOffset = headerEnd;
  } else {
    // A numbered pattern comes with its range as further words, so the word count catches it as
    // well as a list of names.
    const std::vector<std::string> words = Words(dataFile);
    if (words.size() != 1 || words[0] == "LIST") {
      *reason = "\"data file: " + dataFile + "\" names more than one data file (one file plays)";
      return false;
    }
    layout->dataPath = Resolve(path, words[0]);
    layout->dataOffset = 0;
  }
  std::string why;
  const long long size = FileSize(layout->dataPath, &why);
  if (size < 0) {
    *reason = DataFileFault(layout->dataPath, why);
    return false;
  }
  // Line skip is applied first and counts lines of the file as stored. Byte skip follows: for raw
  // data it moves the offset in the file, for gzip data it counts decoded bytes. Values that
  // cannot be read count as 0.
  long long lineSkip = 0, byteSkip = 0;
  if (!field("line skip").empty() && (!ParseLong(field("line skip"), &lineSkip) || lineSkip < 0)) lineSkip = 0;
  if (!field("byte skip").empty() && !ParseLong(field("byte skip"), &byteSkip)) byteSkip = 0;
  if (lineSkip > 0) {
    const int fd = OpenRegularFile(layout->dataPath, &why);
    // Once fdopen succeeds the FILE owns the descriptor, and fclose closes both. If it fails, the
    // descriptor still has to be closed on its own.
    FILE* data = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (!data || fseeko(data, layout->dataOffset, SEEK_SET) != 0) {
      if (data) {
        fclose(data);
      } else if (fd >= 0) {
        close(fd);
      }
      *reason = "its data file " + layout->dataPath + " cannot be read";
      return false;
    }
    long long seen = 0;
    for (long long skipped = 0; skipped < lineSkip;) {
      const int c = getc_unlocked(data);
      // With fewer lines than asked for, the offset ends up at the end of the file, and
      // CheckDataSize then refuses the empty data part.
      if (c == EOF) break;
      if (c == '\n') ++skipped;
      if ((++seen & 0xffff) == 0 && QuitRequested()) break;
    }
    layout->dataOffset = ftello(data);
    fclose(data);
    if (QuitRequested()) {
      *reason = "reading it was stopped by a quit signal";
      return false;
    }
  }
  if (layout->encoding == SequenceLayout::Encoding::kRaw) {
    long long data = 0;
    // A byte skip of -1 counts the frames back from the end of the file. With 30720428 bytes, a
    // header of 300 and 30720000 bytes of frames, the skip is 128. Other negative values count as
    // 0 below.
    if (byteSkip == -1)
      byteSkip = Multiply(layout->frames, layout->FrameBytes(), &data) ? std::max(0LL, size - layout->dataOffset - data) : 0;
    long long offset = 0;
    if (!Add(layout->dataOffset, std::max(0LL, byteSkip), &offset) || offset > size) {
      *reason = "its byte skip of " + std::to_string(byteSkip) + " bytes lies beyond the " + std::to_string(size) +
                "-byte data file";
      return false;
    }
    layout->dataOffset = offset;
  } else {
    // The offset cannot be moved here, because the skip counts decoded bytes. Restart decodes and
    // drops them before frame 0, and CheckDataSize adds them to the size needed.
    layout->skipDecoded = std::max(0LL, byteSkip);
  }

  if (!CheckDataSize(*layout, size - layout->dataOffset, reason)) return false;
  frameKeys.Apply(layout);
  // Times from the frame keys win; index values are looked up only when those gave no complete
  // list.
  if (layout->timestamps.empty() && listAxis >= 0) {
    // Slicer's sequences: the times as the list axis's index values (the axis counted without,
    // or with, a component axis).
    const int withoutComponents = listAxis - (isComponents(kinds[0]) ? 1 : 0);
    // For kinds "vector domain domain list" the list axis is 3, so "axis 2 index values" is tried
    // before "axis 3 index values". Without a component axis both numbers are the same.
    for (int k : {withoutComponents, listAxis}) {
      const std::string values = key("axis " + std::to_string(k) + " index values");
      if (values.empty()) continue;
      std::vector<double> seconds;
      for (const std::string& word : Words(values)) {
        double value;
        if (!ParseDouble(word, &value)) break;
        seconds.push_back(value);
      }
      // A list is taken only if it has one value per frame. Otherwise it is dropped whole, so that
      // times are not assigned to the wrong frames.
      if (static_cast<long>(seconds.size()) == layout->frames) {
        layout->timestamps = seconds;
        break;
      }
    }
  }
  return true;
}

// Works in place by swapping from the outside inwards, so the middle row or column of an odd size
// stays where it is. Both flips can apply, and their order makes no difference.
void Flip(const SequenceLayout& layout, unsigned char* pixels) {
  const size_t rowBytes = static_cast<size_t>(layout.width) * layout.components;
  if (layout.flipRows)
    for (int top = 0, bottom = layout.height - 1; top < bottom; ++top, --bottom)
      std::swap_ranges(pixels + top * rowBytes, pixels + (top + 1) * rowBytes, pixels + bottom * rowBytes);
  if (layout.flipColumns) {
    const int c = layout.components;
    for (int row = 0; row < layout.height; ++row) {
      unsigned char* line = pixels + row * rowBytes;
      // Whole pixels are swapped, which keeps red, green and blue in order: in a row of 4 RGB
      // pixels, bytes 0 to 2 change places with bytes 9 to 11.
      for (int left = 0, right = layout.width - 1; left < right; ++left, --right)
        std::swap_ranges(line + left * c, line + (left + 1) * c, line + right * c);
    }
  }
}

// Owns the descriptor passed in and closes it at the end. Raw frames are read independently of one
// another, but compressed reads share one zlib stream and its position, so Read must not run on
// two threads at once. Reading in rising order is cheap; going back decodes the stream from its
// start.
class SequenceRecording : public Recording {
 public:
  SequenceRecording(const SequenceLayout& layout, std::vector<long> play, int fd)
      : m_Layout(layout), m_Play(std::move(play)), m_Fd(fd) {}
  ~SequenceRecording() override {
    if (m_ZipOpen) inflateEnd(&m_Zip);
    close(m_Fd);
  }

  bool Read(long frame, RecordedImage* image, std::string* reason) override {
    if (frame < 0 || frame >= Frames()) {
      *reason = "no frame " + std::to_string(frame);
      return false;
    }
    // Played and stored numbers differ once frames were left out: if frame 1 of 3 is not OK,
    // m_Play is {0, 2}, and played frame 1 reads stored frame 2.
    const long stored = m_Play[frame];
    const size_t bytes = static_cast<size_t>(m_Layout.FrameBytes());
    image->width = m_Layout.width;
    image->height = m_Layout.height;
    image->components = m_Layout.components;
    const bool compressed = m_Layout.encoding != SequenceLayout::Encoding::kRaw;
    // A compressed recording of one frame is decoded once: every repeat would decode it again
    // from the start of its stream.
    if (compressed && Frames() == 1 && !m_OnlyFrame.empty()) {
      image->pixels = m_OnlyFrame;
      return true;
    }
    image->pixels.resize(bytes);
    const bool read = compressed ? ReadCompressed(stored, image->pixels.data(), reason) : ReadRaw(stored, image->pixels.data(), reason);
    if (!read) return false;
    Flip(m_Layout, image->pixels.data());
    // The copy is taken after the flip, so a repeat can return it as it is. The stream is not
    // needed any more and is freed; m_ZipOpen keeps the destructor from ending it twice.
    if (compressed && Frames() == 1) {
      m_OnlyFrame = image->pixels;
      if (m_ZipOpen) inflateEnd(&m_Zip);
      m_ZipOpen = false;
    }
    return true;
  }

 private:
  bool ReadRaw(long stored, unsigned char* out, std::string* reason) {
    const size_t bytes = static_cast<size_t>(m_Layout.FrameBytes());
    // Within the data size checked at opening.
    off_t at = m_Layout.dataOffset + static_cast<off_t>(stored) * static_cast<off_t>(bytes);
    // pread may return less than asked for, so the loop goes on until the frame is complete. A
    // result of 0 means that the file has become shorter since its size was checked.
    for (size_t done = 0; done < bytes;) {
      const ssize_t got = pread(m_Fd, out + done, bytes - done, at + static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        *reason = got < 0 ? strerror(errno) : "the file ends before frame " + std::to_string(stored);
        return false;
      }
      done += static_cast<size_t>(got);
    }
    return true;
  }

  // Compressed data decodes in order: frames before the next one are decoded and dropped, and
  // an earlier frame starts the stream again. A stream that failed fails from that frame on.
  bool ReadCompressed(long stored, unsigned char* out, std::string* reason) {
    // Without this, each later read would decode the stream again from its start just to fail at
    // the same place. Frames before m_BadFrom still play.
    if (m_BadFrom >= 0 && stored >= m_BadFrom) {
      *reason = m_BadReason;
      return false;
    }
    // Going back is how a new pass over the recording begins: the wanted frame is then behind the
    // stream's position.
    if (!m_ZipOpen || stored < m_NextFrame) {
      if (!Restart(reason)) return false;
    }
    const size_t bytes = static_cast<size_t>(m_Layout.FrameBytes());
    // Frames before the wanted one are decoded into out too: the wanted frame overwrites them.
    while (m_NextFrame <= stored) {
      // With m_NextFrame at 5 and frame 7 wanted, frames 5, 6 and 7 are decoded in turn, and
      // m_NextFrame ends at 8.
      if (!Inflate(out, bytes, reason)) {
        // The frame that failed may lie before the one asked for, so the bad range starts at
        // m_NextFrame and not at stored.
        m_BadFrom = m_NextFrame;
        m_BadReason = *reason;
        m_NextFrame = -1;  // the stream state is lost
        if (m_ZipOpen) inflateEnd(&m_Zip);
        m_ZipOpen = false;
        return false;
      }
      ++m_NextFrame;
    }
    return true;
  }

  bool Restart(std::string* reason) {
    if (m_ZipOpen) inflateEnd(&m_Zip);
    // The cleared struct also has no input pending, so bytes left in m_In from the old position
    // are not fed to the new stream.
    m_Zip = z_stream{};
    // 32 + window bits: a zlib or a gzip header, whichever the stream has.
    if (inflateInit2(&m_Zip, 32 + MAX_WBITS) != Z_OK) {
      *reason = "cannot start decompressing";
      return false;
    }
    m_ZipOpen = true;
    m_ReadAt = m_Layout.dataOffset;
    m_In.resize(1 << 16);
    m_NextFrame = 0;
    // The skip is decoded in pieces, 10000 bytes as 4096, 4096 and 1808. The quit signal is asked
    // for at each piece, because the length comes from the header and can be large.
    for (long long left = m_Layout.skipDecoded; left > 0;) {
      if (QuitRequested()) {
        *reason = "reading it was stopped by a quit signal";
        return false;
      }
      unsigned char skipped[4096];
      const size_t n = static_cast<size_t>(std::min<long long>(left, sizeof skipped));
      if (!Inflate(skipped, n, reason)) return false;
      left -= static_cast<long long>(n);
    }
    return true;
  }

  // Delivers exactly the number of bytes asked for, or fails. Input that inflate has not used yet
  // stays in m_In with m_Zip pointing at it, so the next call goes on where this one stopped.
  bool Inflate(unsigned char* out, size_t bytes, std::string* reason) {
    m_Zip.next_out = out;
    m_Zip.avail_out = static_cast<uInt>(bytes);
    // With a known compressed size, reading stops at the end of that range; -1 means reading on to
    // the end of the file.
    const long long end = m_Layout.compressedBytes > 0 ? m_Layout.dataOffset + m_Layout.compressedBytes : -1;
    while (m_Zip.avail_out > 0) {
      if (m_Zip.avail_in == 0) {
        size_t want = m_In.size();
        if (end >= 0) want = static_cast<size_t>(std::max<long long>(0, std::min<long long>(want, end - m_ReadAt)));
        const ssize_t got = want ? pread(m_Fd, m_In.data(), want, m_ReadAt) : 0;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          *reason = strerror(errno);
          return false;
        }
        // Reached at the end of the file, or of the compressed range, while output is still
        // wanted.
        if (got == 0) {
          *reason = "the compressed data ends early";
          return false;
        }
        m_ReadAt += got;
        m_Zip.next_in = m_In.data();
        m_Zip.avail_in = static_cast<uInt>(got);
      }
      const int result = inflate(&m_Zip, Z_NO_FLUSH);
      // Only a stream that ends before out is full is reset here. If it ends just as out fills up,
      // the call succeeds, and the reset is left to the next call that wants more.
      if (result == Z_STREAM_END && m_Zip.avail_out > 0) {
        // A further gzip member may follow.
        if (inflateReset(&m_Zip) != Z_OK) {
          *reason = "the compressed data ends early";
          return false;
        }
        continue;
      }
      if (result != Z_OK && result != Z_STREAM_END && !(result == Z_BUF_ERROR && m_Zip.avail_in == 0)) {
        *reason = std::string("the compressed data is damaged (") + (m_Zip.msg ? m_Zip.msg : "zlib error") + ")";
        return false;
      }
    }
    return true;
  }

  SequenceLayout m_Layout;
  std::vector<long> m_Play;  // stored frame of each played frame
  int m_Fd;

  z_stream m_Zip{};
  bool m_ZipOpen = false;
  // File offset of the next bytes to load into m_In. It runs ahead of what inflate has used by
  // whatever is still waiting there.
  long long m_ReadAt = 0;
  std::vector<unsigned char> m_In;
  // Stored frame the stream decodes next; it has a meaning only while m_ZipOpen is true.
  long m_NextFrame = -1;
  // First stored frame known to fail, or -1 while none has. Frames from here on are not tried
  // again, so it can only move to an earlier frame.
  long m_BadFrom = -1;
  std::string m_BadReason;
  std::vector<unsigned char> m_OnlyFrame;  // the decoded frame of a one-frame compressed recording
};

}  // namespace

// The parser is chosen by content and not by the file's extension. The header file is closed again
// before returning, even when it holds the data too, and OpenSequenceRecording opens the data by
// dataPath.
bool ReadSequenceHeader(const std::string& path, SequenceLayout* layout, std::string* reason) {
  *layout = SequenceLayout{};
  std::string why;
  const int fd = OpenRegularFile(path, &why);
  FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!file) {
    if (fd >= 0) close(fd);
    *reason = fd >= 0 ? strerror(errno) : why;
    return false;
  }
  char magic[32] = {0};
  // The first 31 bytes are enough to tell the formats apart. The stream is then rewound, because
  // both parsers read from the first line.
  const size_t got = fread(magic, 1, sizeof magic - 1, file);
  rewind(file);
  bool read = false;
  // The eighth character, the version digit, is left open.
  if (got >= 7 && std::memcmp(magic, "NRRD000", 7) == 0) {
    read = ReadNrrdHeader(file, path, layout, reason);
  } else {
    std::string start(magic, got);
    const std::string first = start.substr(0, start.find('\n'));
    // A MetaImage header is recognized only if ObjectType is its first line. "ObjectType = Image"
    // has its equals sign well within the bytes read.
    const size_t equals = first.find('=');
    if (equals != std::string::npos && Lower(Trim(first.substr(0, equals))) == "objecttype")
      read = ReadMetaImageHeader(file, path, layout, reason);
    else
      *reason = "unknown format (neither a MetaImage nor a NRRD header)";
  }
  fclose(file);
  return read;
}

// Expects a layout that ReadSequenceHeader has accepted: statusOk has one entry per frame, and
// timestamps is either empty or just as long. Both are indexed here without a further check.
std::unique_ptr<Recording> OpenSequenceRecording(const SequenceLayout& layout, std::string* reason) {
  std::vector<long> play;
  std::vector<double> seconds;
  for (long i = 0; i < layout.frames; ++i) {
    if (!layout.statusOk[i]) continue;
    play.push_back(i);
    // Filled in step with play, so that the times stay with their frames when some are left out.
    // Without times it still gets a 0 per frame, because Frames() counts these entries.
    seconds.push_back(layout.timestamps.empty() ? 0.0 : layout.timestamps[i]);
  }
  if (play.empty()) {
    *reason = "none of its " + Plural(layout.frames, "frame") + " has the image status OK";
    return nullptr;
  }
  std::string why;
  const int fd = OpenRegularFile(layout.dataPath, &why);
  if (fd < 0) {
    *reason = "its data file " + layout.dataPath + " cannot be opened: " + why;
    return nullptr;
  }
  auto recording = std::make_unique<SequenceRecording>(layout, std::move(play), fd);
  // Has to be set before Frames() is used below for the skipped count and the description.
  recording->m_Seconds = std::move(seconds);
  recording->m_Timed = !layout.timestamps.empty();
  recording->m_SpacingX = layout.spacing[0];
  recording->m_SpacingY = layout.spacing[1];
  const long skipped = layout.frames - recording->Frames();
  recording->m_Description =
      layout.format + ", " +
      (layout.encoding == SequenceLayout::Encoding::kRaw ? "raw"
       : layout.encoding == SequenceLayout::Encoding::kZlib ? "zlib" : "gzip") +
      ", " + Plural(recording->Frames(), "frame") + " of " + std::to_string(layout.width) + " x " +
      std::to_string(layout.height) + (layout.components == 1 ? " gray" : " RGB") +
      (skipped ? ", " + std::to_string(skipped) + " skipped (status not OK)" : "") +
      (recording->m_Timed ? ", timestamps" : ", no timestamps");
  return recording;
}
