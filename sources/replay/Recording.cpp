/*
 * Picks the reader for a path: a folder goes to the folder reader, a name with one of four
 * sequence extensions to the sequence reader, and a file that looks like DICOM to the DICOM
 * reader. Whichever reader it is, frame 0 is read as a trial before the recording is handed out.
 * IsOtherFile makes the same extension and DICOM tests the other way round, so a format added to
 * one has to be added to the other.
 */
#include "sources/replay/Recording.h"

#include "sources/dicom/DicomRecording.h"
#include "sources/replay/CaptureFolder.h"
#include "sources/replay/SequenceFile.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace {

// Only text is lowered, so end must be given in lower case: "SCAN.MHA" matches ".mha", but nothing
// matches ".MHA".
bool EndsWith(const std::string& text, const std::string& end) {
  if (text.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); ++i)
    if (tolower(static_cast<unsigned char>(text[text.size() - end.size() + i])) != end[i]) return false;
  return true;
}

}  // namespace

bool IsOtherFile(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return !(EndsWith(path, ".mha") || EndsWith(path, ".mhd") || EndsWith(path, ".nrrd") || EndsWith(path, ".nhdr") ||
           LooksLikeDicom(path));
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
  std::unique_ptr<Recording> recording;
  if (S_ISDIR(info.st_mode)) {
    recording = OpenFolderRecording(path, reason);
  } else if (EndsWith(path, ".mha") || EndsWith(path, ".mhd") || EndsWith(path, ".nrrd") || EndsWith(path, ".nhdr")) {
    SequenceLayout layout;
    if (ReadSequenceHeader(path, &layout, reason)) recording = OpenSequenceRecording(layout, reason);
  } else if (LooksLikeDicom(path)) {
    recording = OpenDicomRecording(path, reason);
  } else {
    *reason = "unknown format (.mha, .mhd, .nrrd, .nhdr, a DICOM file or a folder of numbered .tif files play)";
  }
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
