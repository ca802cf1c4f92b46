#include "sources/replay/Recording.h"

#include "sources/dicom/DicomRecording.h"
#include "sources/replay/CaptureFolder.h"
#include "sources/replay/MetaImageFile.h"
#include "sources/replay/NrrdFile.h"
#include "sources/replay/RegularFile.h"
#include "sources/replay/SequenceFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// One line per format, tried in order: the first whose Takes is true reads the path. A new
// format adds its reader's file and a line here.
struct RecordingFormat {
  const char* name;
  bool (*takes)(const RecordingCandidate& candidate);
  // nullptr: not a Recording; the replay source plays it as a video file (IsOtherFile).
  std::unique_ptr<Recording> (*open)(const std::string& path, std::string* reason);
};

const RecordingFormat kFormats[] = {
    {"run folder", [](const RecordingCandidate& c) { return c.folder; }, OpenFolderRecording},
    {"MetaImage", MetaImageFile::Takes, MetaImageFile::Open},
    {"NRRD", NrrdFile::Takes, NrrdFile::Open},
    // A sequence file's name over neither header is refused as such, never tried as DICOM or video.
    {"sequence file", [](const RecordingCandidate& c) { return HasSequenceName(c.path); }, RefuseUnknownSequence},
    {"DICOM", [](const RecordingCandidate& c) { return LooksLikeDicom(c.path); }, OpenDicomRecording},
    {"video file", [](const RecordingCandidate&) { return true; }, nullptr},
};

// The format that takes path, after stat gave info (a folder or a regular file).
const RecordingFormat& FormatOf(const std::string& path, const struct stat& info) {
  RecordingCandidate candidate;
  candidate.path = path;
  candidate.folder = S_ISDIR(info.st_mode);
  if (!candidate.folder) {
    std::string why;
    const int fd = OpenRegularFile(path, &why);
    if (fd >= 0) {
      char start[132];
      ssize_t got;
      do {
        got = pread(fd, start, sizeof start, 0);
      } while (got < 0 && errno == EINTR);
      if (got > 0) candidate.start.assign(start, static_cast<size_t>(got));
      close(fd);
    }
  }
  for (const RecordingFormat& format : kFormats)
    if (format.takes(candidate)) return format;
  return kFormats[sizeof kFormats / sizeof kFormats[0] - 1];
}

}  // namespace

bool IsOtherFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !FormatOf(path, info).open;
}

std::unique_ptr<Recording> OpenRecording(const std::string& path, std::string* reason) {
  struct stat info;
  if (path.empty()) {
    *reason = "no recording named";
    return nullptr;
  }
  if (stat(path.c_str(), &info) != 0) {
    *reason = strerror(errno);
    return nullptr;
  }
  // A FIFO would block the reading, a device never ends: named, never opened.
  if (!S_ISDIR(info.st_mode) && IsNotRegularFile(path, reason)) return nullptr;
  const RecordingFormat& format = FormatOf(path, info);
  if (!format.open) {
    *reason = "unknown format (.mha, .mhd, .nrrd, .nhdr, a DICOM file or a folder of numbered .tif files play)";
    return nullptr;
  }
  std::unique_ptr<Recording> recording = format.open(path, reason);
  if (!recording) return nullptr;
  // The first frame must read: a recording that fails at once is refused, not played.
  RecordedImage first;
  std::string why;
  if (!recording->Read(0, &first, &why)) {
    *reason = "its first frame cannot be read: " + why;
    return nullptr;
  }
  return recording;
}
