/*
 * Holds what header readers share: parsing of text and numbers, reading of header lines within
 * limits, the per-frame keys, and the checks a SequenceLayout has to pass before its frames are
 * read. CheckImageSize belongs before CheckDataSize and FrameKeys::Apply, since both calculate
 * with or allocate from the sizes it bounds. PlaceDataFile finds a separate data file and its
 * size. The checks refuse with a reason for the user, while the parsers just return false.
 */
#include "sources/replay/SequenceHeader.h"

#include "base/Text.h"
#include "platform/QuitSignal.h"
#include "platform/Settings.h"
#include "sources/replay/RegularFile.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace sequence {

std::string Lower(std::string text) {
  // The cast matters for bytes above 127: as negative values they would be undefined input to
  // tolower.
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The whole trimmed text has to be one decimal number: " 12 " gives 12, while "12x", an empty text
// and a number out of range fail. On failure *value keeps what it had.
bool ParseLong(const std::string& text, long long* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but never clears it, so an old error would make a good number
  // fail.
  errno = 0;
  const long long parsed = strtoll(t.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

// Takes whatever strtod takes, "inf" and "nan" included, so a caller that needs a finite number
// has to test for it.
bool ParseDouble(const std::string& text, double* value) {
  const std::string t = Trim(text);
  if (t.empty()) return false;
  char* end = nullptr;
  const double parsed = strtod(t.c_str(), &end);
  if (*end != '\0') return false;
  *value = parsed;
  return true;
}

// Zero passes here and is left to later checks. An empty text succeeds with no sizes, and after a
// failure the list holds the words before the bad one: "64 48 x" leaves 64 and 48.
bool ParseSizes(const std::string& text, std::vector<long long>* sizes) {
  sizes->clear();
  for (const std::string& word : Words(text)) {
    long long size;
    if (!ParseLong(word, &size) || size < 0) return false;
    sizes->push_back(size);
  }
  return true;
}

std::string Plural(long long count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

namespace {
// 67,108,864 bytes. Without a bound, a file with no newline would be read into memory whole.
const size_t kMaxHeaderLine = 64u << 20;
}  // namespace

// The returned FILE owns the descriptor, so fclose closes both.
FILE* OpenHeaderFile(const std::string& path, std::string* reason) {
  std::string why;
  const int fd = OpenRegularFile(path, &why);
  FILE* file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!file) {
    // A failed fdopen leaves the descriptor open.
    if (fd >= 0) close(fd);
    *reason = fd >= 0 ? strerror(errno) : why;
  }
  return file;
}

// The newline stays in the line. A last line without one is still returned as kLine, and the next
// call gives kEnd. Reading stops right after the newline, so the file position is then the first
// byte of whatever follows the line.
LineRead ReadHeaderLine(FILE* file, std::string* line) {
  line->clear();
  for (;;) {
    const int c = getc_unlocked(file);
    if (c == EOF) return line->empty() ? LineRead::kEnd : LineRead::kLine;
    line->push_back(static_cast<char>(c));
    if (c == '\n') return LineRead::kLine;
    if (line->size() >= kMaxHeaderLine) return LineRead::kTooLong;
    // Looks for a quit signal once per 65,536 bytes of a line, not at each character.
    if ((line->size() & 0xffff) == 0 && QuitRequested()) return LineRead::kQuit;
  }
}

// An empty result means that no limit or signal stops the reading. kEnd gives an empty result too,
// so the caller has to handle the end of the file itself.
std::string HeaderStop(LineRead read, FILE* file) {
  if (read == LineRead::kQuit || QuitRequested()) return "reading it was stopped by a quit signal";
  // The line limit does not bound many short lines, so the position in the file is tested as well.
  if (read == LineRead::kTooLong || ftello(file) > kMaxHeaderBytes)
    return "its header is too large (a line over 64 MiB, or more than 256 MiB before the data)";
  return "";
}

// True means that the name has the form of a frame key, not that its value was kept.
// "Seq_Frame0012_Timestamp" has its number from position 9 to the underscore at 13, so it sets the
// time of frame 12. Unknown fields are taken and dropped.
bool FrameKeys::Take(const std::string& name, const std::string& value) {
  if (Lower(name.substr(0, 9)) != "seq_frame") return false;
  const size_t underscore = name.find('_', 9);
  if (underscore == std::string::npos || underscore == 9) return false;
  long long frame;
  if (!ParseLong(name.substr(9, underscore - 9), &frame) || frame < 0) return false;
  if (frame >= kMaxRecordedFrames) return true;  // beyond any recording that plays: not kept
  const std::string field = Lower(name.substr(underscore + 1));
  if (field == "timestamp") {
    double seconds;
    // A time that does not parse leaves no entry, and one missing entry makes Apply drop the times
    // of the whole recording.
    if (ParseDouble(value, &seconds)) timestamps[static_cast<long>(frame)] = seconds;
  } else if (field == "imagestatus" || field == "status") {
    statusOk[static_cast<long>(frame)] = Lower(Trim(value)) == "ok";
  }
  return true;
}

// Needs a frame count that was already checked, as it sizes the tables. Times are kept for all
// frames or for none: with 3 frames and times for 0, 2 and 5 the count suffices, but frame 1 is
// missing and the list is emptied. Entries past the last frame are ignored.
void FrameKeys::Apply(SequenceLayout* layout) const {
  layout->timestamps.clear();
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
  // Frames without a status key count as OK.
  layout->statusOk.assign(layout->frames, true);
  // Take refuses negative frame numbers, so only the upper end needs a test.
  for (const auto& [frame, ok] : statusOk)
    if (frame < layout->frames) layout->statusOk[frame] = ok;
}

// Expects capitals. "MF" flips nothing, "UN" flips both columns and rows, and a third letter is
// accepted but has no effect. An empty value leaves the flips as they are.
bool ApplyOrientation(const std::string& value, SequenceLayout* layout, std::string* reason) {
  const std::string o = Trim(value);
  if (o.empty()) return true;
  if ((o.size() == 2 || (o.size() == 3 && isalpha(static_cast<unsigned char>(o[2])))) && (o[0] == 'M' || o[0] == 'U') &&
      (o[1] == 'F' || o[1] == 'N')) {
    layout->flipColumns = o[0] == 'U';
    layout->flipRows = o[1] == 'N';
    return true;
  }
  *reason = "image orientation " + o + " is not supported (MF, MN, UF and UN play, with any third letter: MFA, UFD, ...)";
  return false;
}

// After this a frame has at most 4096 x 4096 x 3 = 50,331,648 bytes, so FrameBytes cannot overflow
// and a frame's size fits zlib's 32-bit counters.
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

namespace {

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
  // Leaving the loop here never counts as success: result is not Z_STREAM_END then, so data that
  // runs past the limit gives -1.
  while (total <= limit && !QuitRequested()) {
    // Input is refilled only when used up, since what is left after one member may be the start of
    // the next.
    if (zip.avail_in == 0) {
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
      // inflateReset keeps the unread input, so decoding goes on with the next member's first
      // byte.
      if (inflateReset(&zip) != Z_OK) break;
      // Forgets the finished member, so that data which stops inside the next one is not taken as
      // complete.
      result = Z_OK;
    } else if (result != Z_OK && !(result == Z_BUF_ERROR && zip.avail_in == 0)) {
      break;
    }
  }
  inflateEnd(&zip);
  close(fd);
  return result == Z_STREAM_END && !QuitRequested() ? total : -1;
}

}  // namespace

// Compares what the header claims with the available bytes of the data part. The need is the skip
// plus all frames: 300 frames of 640 x 480 x 1 without a skip need 92,160,000 bytes. The need is
// worked out first, with overflow refused, because every later comparison uses it.
bool CheckDataSize(const SequenceLayout& layout, long long available, std::string* reason) {
  const std::string what = layout.Sizes();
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
  if (layout.encoding != SequenceLayout::Encoding::kRaw &&
      (!Multiply(available, kMaxInflateRatio, &most) || needed > most)) {
    // Checked before any table of frames is made: the header alone cannot make it large.
    *reason = "the header contradicts its data size: " + what + " need " + std::to_string(needed) +
              " bytes, more than " + std::to_string(available) + " compressed bytes can hold";
    return false;
  }
  switch (layout.encoding) {
    // Raw data has to match exactly. Surplus bytes are refused as well, since they mean that the
    // header's sizes do not describe this data.
    case SequenceLayout::Encoding::kRaw:
      if (available < needed) {
        *reason = "the data part is truncated: " + what + " need " + std::to_string(needed) + " bytes, it holds " +
                  std::to_string(available);
        return false;
      }
      if (available > needed) {
        *reason = "the header contradicts its data size: " + what + " need " + std::to_string(needed) +
                  " bytes, the data part holds " + std::to_string(available);
        return false;
      }
      return true;
    // A zlib stream does not record its decoded length, so only the compressed size is compared
    // here. A stream that decodes to too little shows when a frame is read.
    case SequenceLayout::Encoding::kZlib:
      if (available == 0) {
        *reason = "the data part is truncated: it is empty";
        return false;
      }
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
      // The shortest gzip member has a 10-byte header and an 8-byte trailer, 18 bytes before any
      // data.
      const bool read = fd >= 0 && available >= 18 && pread(fd, trailer, 4, layout.dataOffset + available - 4) == 4;
      if (fd >= 0) close(fd);
      if (!read) {
        *reason = "the data part is truncated: " + std::to_string(available) + " bytes cannot hold a gzip stream";
        return false;
      }
      // The length is little-endian. The last byte is cast before the shift, because from 128 on
      // it would reach the sign bit of an int.
      const uint32_t decoded = trailer[0] | trailer[1] << 8 | trailer[2] << 16 | static_cast<uint32_t>(trailer[3]) << 24;
      // Both sides are taken modulo 2^32, so a need of 4,294,967,396 matches a trailer of 100. A
      // match here spares decoding the whole stream.
      if (decoded == static_cast<uint32_t>(needed)) return true;
      // The trailer gives only the last member's size: data of several members is decoded and
      // counted.
      const long long whole = GzipDecodedSize(layout, available, needed);
      if (whole == needed) return true;
      // A quit signal also makes the count -1, so it is ruled out before the header is blamed.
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

// Gives -1 in two ways that PlaceDataFile tells apart: a failed stat leaves the reason untouched,
// while a path that is not a regular file sets it.
long long FileSize(const std::string& path, std::string* reason) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  if (IsNotRegularFile(path, reason)) return -1;
  return info.st_size;
}

namespace {

// The folder part of path, with its separator ("" for a bare name).
std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// path with every symbolic link, "." and ".." resolved; "" when it cannot be.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return "";
  std::string resolved(real);
  // With a null buffer, realpath allocates the result with malloc, and the caller has to free it.
  free(real);
  return resolved;
}

}  // namespace

// A relative name counts from the header's folder, not the working directory: "scans/a.mhd" naming
// "a.raw" gives "scans/a.raw". *dataPath and *size are set even when the file is then refused.
bool PlaceDataFile(const std::string& headerPath, const std::string& name, std::string* dataPath, long long* size,
                   std::string* reason) {
  *dataPath = !name.empty() && name[0] == '/' ? name : FolderOf(headerPath) + name;
  std::string why;
  *size = FileSize(*dataPath, &why);
  if (*size < 0) {
    *reason = why.empty() ? "its data file " + *dataPath + " cannot be read" : "its data file " + why;
    return false;
  }
  if (GetSettingNumber("QUILLON_RECORDING_ANY_DATA_PATH") == 1) return true;
  // A header given by its bare name has no folder part, so the working directory stands for it.
  const std::string folder = RealPath(FolderOf(headerPath).empty() ? "." : FolderOf(headerPath));
  // Links are resolved on both sides, so a link beside the header that leads elsewhere is judged
  // by its target.
  const std::string real = RealPath(*dataPath);
  // The closing slash keeps "/data/run1" from matching "/data/run10/a.raw". The root already ends
  // in one.
  const std::string within = folder == "/" ? folder : folder + "/";
  if (folder.empty() || real.compare(0, within.size(), within) != 0) {
    *reason = "its data file " + *dataPath + (real.empty() || real == *dataPath ? "" : " (" + real + ")") +
              " lies outside the header's folder " + (folder.empty() ? FolderOf(headerPath) : folder) +
              "; only data beside the header plays (QUILLON_RECORDING_ANY_DATA_PATH=1 allows any path)";
    return false;
  }
  return true;
}

}  // namespace sequence
