#include "export/SequenceExport.h"

#include "base/Files.h"
#include "base/Text.h"
#include "platform/Settings.h"
#include "sources/replay/CaptureFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

namespace {

// Whole milliseconds: 0.0333 becomes "0.033".
std::string Seconds(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// A spacing in a header: enough digits to give back the captures' whole pixels per metre.
std::string Millimetres(double value) {
  char text[32];
  // 0, negative values and NaN all fail the test and are written as 1.
  snprintf(text, sizeof text, "%.9g", value > 0.0 ? value : 1.0);
  return text;
}

// The temporary file of the export under way, for the signal handler: the path is complete before
// the flag is set, and cleared only after the flag.
char temporaryPath[4096];
volatile sig_atomic_t temporaryPathSet = 0;

// Uses only calls that are allowed in a signal handler. Restoring the default action and raising
// the signal again lets the process end by that signal, so its parent sees the true cause rather
// than a normal exit.
void OnEndingSignal(int signal) {
  if (temporaryPathSet) unlink(temporaryPath);
  ::signal(signal, SIG_DFL);
  // The signal is blocked while its handler runs, so this one takes effect on return.
  raise(signal);
}

// The temporary file beside the output: "<output>.partial-" and six letters or digits, as
// mkostemp makes them. An export holds its own locked (flock) while it writes, so one that no
// process holds was left by an export that was killed or crashed.
const char kPartialMark[] = ".partial-";
const size_t kPartialLetters = 6;

bool IsPartialOf(const std::string& name, const std::string& output) {
  const std::string prefix = output + kPartialMark;
  if (name.size() != prefix.size() + kPartialLetters || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < name.size(); ++i)
    if (!isalnum(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Removes the temporary files of the same output that this user's exports left when they were
// killed: regular files of this user that no export holds locked. A symbolic link or another
// user's file of that name is left alone; nothing is followed.
void RemoveStalePartials(const std::string& output, const std::string& program, std::ostream& err) {
  const size_t slash = output.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : output.substr(0, slash);
  const std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
  const std::string shown = slash == std::string::npos ? "" : output.substr(0, slash + 1);
  DIR* directory = opendir(folder.c_str());
  if (!directory) return;
  const int folderFd = dirfd(directory);
  while (const dirent* entry = readdir(directory)) {
    if (!IsPartialOf(entry->d_name, name)) continue;
    const int fd = openat(folderFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, named;
    // Unlinked only while locked here and still under its name, so that a live export, which
    // takes its lock right after making the file, never loses it.
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(folderFd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        named.st_ino == opened.st_ino && named.st_dev == opened.st_dev && unlinkat(folderFd, entry->d_name, 0) == 0)
      err << program << "removed " << shown << entry->d_name << " (" << opened.st_size
          << " bytes), left by an export that did not finish" << std::endl;
    close(fd);
  }
  closedir(directory);
}

// Makes the temporary file beside the output and locks it (see RemoveStalePartials); the
// descriptor, or -1 with errno set. The name is new (mkostemp creates it), so no link is followed.
int MakeLockedPartial(std::string* partial, const std::string& output) {
  for (;;) {
    *partial = output + kPartialMark + std::string(kPartialLetters, 'X');
    const int fd = mkostemp(&(*partial)[0], O_CLOEXEC);
    if (fd < 0) return -1;
    // A file system without locks: never taken for stale by another export either.
    if (flock(fd, LOCK_EX) != 0) return fd;
    struct stat info;
    if (fstat(fd, &info) != 0 || info.st_nlink > 0) return fd;
    close(fd);  // removed as stale by another export before the lock was taken: a new name
  }
}

// Frame 7 and "Timestamp" give "Seq_Frame0007_Timestamp"; from 10000 on the number simply grows
// wider.
std::string FrameKey(size_t frame, const char* field) {
  char text[64];
  snprintf(text, sizeof text, "Seq_Frame%04zu_%s", frame, field);
  return text;
}

}  // namespace

// ".seq.nrrd" needs no test of its own, since it ends in ".nrrd". Case matters, and format is left
// alone when the name fits neither.
bool SequenceWriter::FormatFor(const std::string& output, Format* format) {
  if (EndsWith(output, ".nrrd")) {
    *format = Format::kNrrd;
    return true;
  }
  if (EndsWith(output, ".mha")) {
    *format = Format::kMetaImage;
    return true;
  }
  return false;
}

// The frame count is taken from seconds, and numbers is indexed with it, so the two must be
// equally long.
std::string SequenceWriter::Header(Format format, int width, int height, int components,
                                   const std::vector<double>& seconds, const std::vector<long>& numbers, double spacingX,
                                   double spacingY, const std::string& gray) {
  const std::string sx = Millimetres(spacingX), sy = Millimetres(spacingY);
  const bool rgb = components == 3;
  const size_t frames = seconds.size();
  std::ostringstream h;
  if (format == Format::kNrrd) {
    // 3D Slicer's volume sequence: three spatial axes (the third of size 1), the frames last.
    const std::string vector = rgb ? "vector " : "";
    // RGB adds an axis of 3 in front, and every per-axis line must gain an entry with it. Ten
    // frames of 640 x 480 have sizes "640 480 1 10" in gray and "3 640 480 1 10" in RGB.
    h << "NRRD0004\n"
      << "type: unsigned char\n"
      << "dimension: " << (rgb ? 5 : 4) << "\n"
      << "space: left-posterior-superior\n"
      << "sizes: " << (rgb ? "3 " : "") << width << ' ' << height << " 1 " << frames << "\n"
      << "space directions: " << (rgb ? "none " : "") << "(" << sx << ",0,0) (0," << sy << ",0) (0,0,1) none\n"
      << "kinds: " << vector << "domain domain domain list\n"
      << "labels: " << (rgb ? "\"\" " : "") << "\"\" \"\" \"\" \"time\"\n"
      << "units: " << (rgb ? "\"\" " : "") << "\"\" \"\" \"\" \"s\"\n"
      << "endian: little\n"
      << "encoding: raw\n"
      << "space origin: (0,0,0)\n"
      << "axis 3 index type:=numeric\n"
      << "axis 3 index values:=";
    for (size_t i = 0; i < frames; ++i) h << (i ? " " : "") << Seconds(seconds[i]);
    h << "\n"
      << "DataNodeClassName:=" << (rgb ? "vtkMRMLVectorVolumeNode" : "vtkMRMLScalarVolumeNode") << "\n"
      << "ultrasound image orientation:=MF\n"
      << "ultrasound image type:=" << (rgb ? "RGB_COLOR" : "BRIGHTNESS") << "\n"
      << "capture gray:=" << gray << "\n";
    // The key counts positions from 0 while FrameNumber keeps the capture's own number: exporting
    // from capture 12 gives Seq_Frame0000_FrameNumber:=12.
    for (size_t i = 0; i < frames; ++i) {
      h << FrameKey(i, "FrameNumber") << ":=" << numbers[i] << "\n";
      h << FrameKey(i, "Timestamp") << ":=" << Seconds(seconds[i]) << "\n";
      h << FrameKey(i, "ImageStatus") << ":=OK\n";
    }
    // The empty line ends an NRRD header; the bytes right after it are pixels.
    h << "\n";
  } else {
    // PLUS's sequence metafile: ObjectType first, ElementDataFile last, the frames after it.
    h << "ObjectType = Image\n"
      << "NDims = 3\n"
      << "AnatomicalOrientation = RAI\n"
      << "BinaryData = True\n"
      << "BinaryDataByteOrderMSB = False\n"
      << "CenterOfRotation = 0 0 0\n"
      << "CompressedData = False\n"
      << "DimSize = " << width << ' ' << height << ' ' << frames << "\n"
      << "ElementNumberOfChannels = " << components << "\n"
      << "ElementSpacing = " << sx << ' ' << sy << " 1\n"
      << "Offset = 0 0 0\n"
      << "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
      << "UltrasoundImageOrientation = MF\n"
      << "UltrasoundImageType = " << (rgb ? "RGB_COLOR" : "BRIGHTNESS") << "\n"
      << "CaptureGray = " << gray << "\n"
      << "ElementType = MET_UCHAR\n";
    for (size_t i = 0; i < frames; ++i) {
      h << FrameKey(i, "FrameNumber") << " = " << numbers[i] << "\n";
      h << FrameKey(i, "Timestamp") << " = " << Seconds(seconds[i]) << "\n";
      h << FrameKey(i, "ImageStatus") << " = OK\n";
    }
    // LOCAL says the pixels follow in this same file, starting directly after this line, so
    // nothing may be written behind it.
    h << "ElementDataFile = LOCAL\n";
  }
  return h.str();
}

// The header already states the number of frames, so the caller must follow with exactly
// seconds.size() calls of Append; this is not checked. The descriptor stays the caller's to close.
bool SequenceWriter::Begin(int fd, Format format, int width, int height, int components,
                           const std::vector<double>& seconds, const std::vector<long>& numbers, double spacingX,
                           double spacingY, const std::string& gray) {
  m_Fd = fd;
  m_Width = width;
  m_Height = height;
  m_Components = components;
  const std::string header = Header(format, width, height, components, seconds, numbers, spacingX, spacingY, gray);
  return WriteAll(fd, reinterpret_cast<const unsigned char*>(header.data()), header.size());
}

bool SequenceWriter::Append(const RecordedImage& image) {
  // A gray frame fits an RGB sequence but not the other way round. EINVAL gives the caller's
  // strerror something to report.
  if (image.width != m_Width || image.height != m_Height || image.components > m_Components) {
    errno = EINVAL;
    return false;
  }
  const size_t pixels = static_cast<size_t>(m_Width) * m_Height;
  if (image.components == m_Components) return WriteAll(m_Fd, image.pixels.data(), pixels * m_Components);
  // Here the frame has fewer components than the sequence, so it is gray going into RGB: a value
  // of 90 becomes 90, 90, 90. The buffer is a member so that its storage is reused from frame to
  // frame.
  m_Expanded.resize(pixels * 3);
  unsigned char* out = m_Expanded.data();
  for (size_t i = 0; i < pixels; ++i, out += 3) out[0] = out[1] = out[2] = image.pixels[i];
  return WriteAll(m_Fd, m_Expanded.data(), m_Expanded.size());
}

int ExportCaptures(const ExportRequest& request, std::ostream& out, std::ostream& err, bool progress) {
  const std::string program = "quillon_export: ";
  SequenceWriter::Format format;
  if (!SequenceWriter::FormatFor(request.output, &format)) {
    err << program << request.output << ": unknown output format (.seq.nrrd, .nrrd or .mha)" << std::endl;
    return 1;
  }
  RemoveStalePartials(request.output, program, err);
  CaptureListing listing;
  std::string reason;
  const double rate = static_cast<double>(GetSettingNumber("QUILLON_FRAME_RATE"));
  if (!ListCaptures(request.folder, request.first, request.last, rate, &listing, &reason)) {
    err << program << request.folder << ": " << reason << std::endl;
    return 1;
  }
  const std::vector<CapturedFrame>& frames = listing.frames;

  // Frames without a record, by name.
  std::string unrecorded;
  long unrecordedCount = 0;
  for (const CapturedFrame& frame : frames) {
    if (frame.recorded) continue;
    ++unrecordedCount;
    unrecorded += (unrecorded.empty() ? "" : ", ") + frame.path.substr(frame.path.find_last_of('/') + 1);
  }
  if (unrecordedCount)
    err << program << "log.txt holds no capture record for " << unrecorded << "; "
        << (unrecordedCount == 1 ? "its time is" : "their times are") << " interpolated" << std::endl;

  // One size for all; any colour frame makes the sequence RGB.
  int width = 0, height = 0, components = 1;
  for (const CapturedFrame& frame : frames) {
    int w, h, c;
    if (!ReadImageFileInfo(frame.path, &w, &h, &c, &reason)) {
      err << program << frame.path << ": " << reason << std::endl;
      return 1;
    }
    if (&frame == &frames.front()) {
      width = w;
      height = h;
    } else if (w != width || h != height) {
      err << program << frame.path << " is " << w << " x " << h << ", " << frames.front().path << " " << width << " x "
          << height << ": the frames of a sequence must be of one size" << std::endl;
      return 1;
    }
    components = std::max(components, c);
  }

  std::vector<double> seconds;
  std::vector<long> numbers;
  for (const CapturedFrame& frame : frames) {
    seconds.push_back(frame.seconds - frames.front().seconds);
    numbers.push_back(frame.number);
  }

  // One spacing for the sequence: the first frame's (the buffer's mm per pixel when captured).
  const double spacingX = frames.front().spacingX, spacingY = frames.front().spacingY;
  for (const CapturedFrame& frame : frames) {
    if (frame.spacingX == spacingX && frame.spacingY == spacingY) continue;
    err << program << "the captures' spacing changes at " << frame.path.substr(frame.path.find_last_of('/') + 1)
        << "; the header gives the first frame's" << std::endl;
    break;
  }
  if (!(spacingX > 0.0 && spacingY > 0.0))
    err << program << "the capture records give no spacing (unknown); it is written as 1 x 1 mm" << std::endl;
  // How gray frames were stored; captures whose log does not say were stretched.
  std::string gray = frames.front().gray.empty() ? "stretch" : frames.front().gray;
  for (const CapturedFrame& frame : frames) {
    if ((frame.gray.empty() ? "stretch" : frame.gray) == gray) continue;
    err << program << "the captures mix stretched and kept gray frames" << std::endl;
    gray = "mixed";
    break;
  }

  // Written under a unique temporary name beside the output, renamed when complete.
  std::string partial;
  const int fd = MakeLockedPartial(&partial, request.output);
  if (fd < 0) {
    err << program << partial << ": " << strerror(errno) << std::endl;
    return 1;
  }
  if (partial.size() < sizeof temporaryPath) {
    std::memcpy(temporaryPath, partial.c_str(), partial.size() + 1);
    temporaryPathSet = 1;
  }
  const auto forget = [] { temporaryPathSet = 0; };
  // mkostemp makes the file for its owner only; the output gets what a new file would.
  const mode_t mask = umask(0);
  umask(mask);
  fchmod(fd, 0644 & ~mask);
  auto fail = [&](const std::string& message) {
    err << program << message << std::endl;
    close(fd);
    unlink(partial.c_str());
    forget();
    return 1;
  };
  SequenceWriter writer;
  if (!writer.Begin(fd, format, width, height, components, seconds, numbers, spacingX, spacingY, gray))
    return fail(partial + ": " + strerror(errno));
  RecordedImage image;
  size_t shown = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!ReadImageFile(frames[i].path, &image, &reason)) return fail(frames[i].path + ": " + reason);
    if (!writer.Append(image)) return fail(partial + ": " + strerror(errno));
    if (progress && (i + 1 == frames.size() || (i + 1) * 100 / frames.size() != shown)) {
      shown = (i + 1) * 100 / frames.size();
      err << "\r" << program << (i + 1) << " of " << frames.size() << " frames" << std::flush;
    }
  }
  if (progress) err << std::endl;
  if (fsync(fd) != 0 || close(fd) != 0) {
    const std::string error = strerror(errno);
    unlink(partial.c_str());
    forget();
    err << program << partial << ": " << error << std::endl;
    return 1;
  }
  if (rename(partial.c_str(), request.output.c_str()) != 0) {
    const std::string error = strerror(errno);
    unlink(partial.c_str());
    forget();
    err << program << request.output << ": " << error << std::endl;
    return 1;
  }
  forget();
  out << program << "wrote " << frames.size() << (frames.size() == 1 ? " frame" : " frames") << " of " << width
      << " x " << height << (components == 1 ? " gray" : " RGB") << " to " << request.output << std::endl;
  return 0;
}

// The handler does nothing but end the process until ExportCaptures sets the flag, so it can be
// installed at any time before.
void RemoveExportTemporaryOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnEndingSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}
