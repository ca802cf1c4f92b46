#include "sources/replay/CaptureFolder.h"

#include "platform/QuitSignal.h"
#include "platform/Settings.h"
#include "base/FrameNumber.h"
#include "sources/replay/RegularFile.h"

#include <itkTIFFImageIO.h>
#include <tiffio.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

namespace {

// The number n of a file named "<n>.tif" or "<n>.tiff", or -1.
long CaptureNumber(const std::string& name) {
  const bool tiff = name.size() > 5 && name.compare(name.size() - 5, 5, ".tiff") == 0;
  return static_cast<long>(FrameNumberOf(tiff ? name.substr(0, name.size() - 1) : name));
}

// Days from 1 January 1970 to a civil date.
long long DaysFromCivil(int year, int month, int day) {
  std::tm date{};
  date.tm_year = year - 1900;
  date.tm_mon = month - 1;
  date.tm_mday = day;
  return static_cast<long long>(timegm(&date)) / 86400;
}

struct CaptureRecord {
  double seconds;
  std::string timeText;
  double spacingX, spacingY;
  std::string gray;
};

// Lines of log.txt longer than this are no records (a record holds one path); they are passed
// over without being kept, so that a log without line ends takes no memory.
const size_t kMaxLogLine = 64 * 1024;

// Reads the next line of file into line (without its end); a longer line is read to its end and
// given back empty. False at the end of the file, or when a quit signal came.
bool ReadLogLine(FILE* file, std::string* line) {
  line->clear();
  bool any = false, tooLong = false;
  size_t read = 0;
  for (int c; (c = getc_unlocked(file)) != EOF;) {
    any = true;
    if (c == '\n') break;
    if (line->size() < kMaxLogLine) {
      line->push_back(static_cast<char>(c));
    } else {
      tooLong = true;
    }
    if ((++read & 0xffff) == 0 && QuitRequested()) return false;
  }
  if (tooLong) line->clear();
  return any;
}

// The capture records of log.txt for the frames numbered in files; the last record of a number
// counts. A log.txt that is there but not a regular file (a FIFO would block, a device never
// ends) is refused; records of numbers without a file are not kept, so that memory follows the
// folder, not the log.
bool ReadCaptureRecords(const std::string& logPath, const std::map<long, std::string>& files,
                        std::map<long, CaptureRecord>* found, std::string* reason) {
  std::map<long, CaptureRecord>& records = *found;
  if (IsNotRegularFile(logPath, reason)) return false;
  std::string why;
  const int fd = OpenRegularFile(logPath, &why);
  if (fd < 0) return true;  // no log (or none that can be read): no records
  FILE* log = fdopen(fd, "rb");
  if (!log) {
    close(fd);
    return true;
  }
  static const char kAcquired[] = " acquired at ";
  double spacingX = 0.0, spacingY = 0.0;
  std::string gray;
  long lines = 0;
  for (std::string line; ReadLogLine(log, &line);) {
    if ((++lines & 0x3ff) == 0 && QuitRequested()) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    int month, day, year, hour, minute, second, millisecond, used = 0;
    if (sscanf(line.c_str(), "%2d/%2d/%4d %2d:%2d:%2d:%3d %n", &month, &day, &year, &hour, &minute, &second,
               &millisecond, &used) != 7 || used == 0)
      continue;
    const std::string message = line.substr(static_cast<size_t>(used));
    // The state a capture's records set, for the frames whose records follow.
    if (message.compare(0, 9, "capture: ") == 0) {
      double x, y;
      char unit[4] = {0};
      if (message.find("(QUILLON_CAPTURE_GRAY=keep)") != std::string::npos) {
        gray = "keep";
        spacingX = spacingY = 0.0;  // a capture starts: its spacing record follows
      } else if (message.find("(QUILLON_CAPTURE_GRAY=stretch)") != std::string::npos) {
        gray = "stretch";
        spacingX = spacingY = 0.0;
      } else if (sscanf(message.c_str(), "capture: %lf x %lf %3s per pixel", &x, &y, unit) == 3 &&
                 std::string(unit) == "mm" && std::isfinite(x) && std::isfinite(y) && x > 0 && y > 0) {
        spacingX = x;
        spacingY = y;
      } else if (message == "capture: spacing unknown") {
        spacingX = spacingY = 0.0;
      }
      continue;
    }
    if (message.compare(0, 8, "writing ") != 0) continue;
    const size_t acquired = message.rfind(kAcquired);
    if (acquired == std::string::npos) continue;
    const std::string file = message.substr(8, acquired - 8);
    const size_t slash = file.find_last_of("/\\");
    const long number = CaptureNumber(slash == std::string::npos ? file : file.substr(slash + 1));
    const std::string timeText = message.substr(acquired + sizeof kAcquired - 1);
    int aHour, aMinute, aSecond, aMillisecond, aUsed = 0;
    if (number < 0 ||
        sscanf(timeText.c_str(), "%2d:%2d:%2d.%3d%n", &aHour, &aMinute, &aSecond, &aMillisecond, &aUsed) != 4 ||
        aUsed != static_cast<int>(timeText.size()) || aHour > 23 || aMinute > 59 || aSecond > 60)
      continue;
    // The record is written just after the acquisition: of the days around the record's date,
    // the one that puts the acquisition nearest the record.
    const long long recordDay = DaysFromCivil(year, month, day);
    const double recordAt = recordDay * 86400.0 + hour * 3600 + minute * 60 + second + millisecond / 1000.0;
    const double ofDay = aHour * 3600 + aMinute * 60 + aSecond + aMillisecond / 1000.0;
    double best = 0;
    for (int shift = -1; shift <= 1; ++shift) {
      const double at = (recordDay + shift) * 86400.0 + ofDay;
      if (shift == -1 || std::fabs(at - recordAt) < std::fabs(best - recordAt)) best = at;
    }
    if (files.count(number)) records[number] = CaptureRecord{best, timeText, spacingX, spacingY, gray};
  }
  fclose(log);
  if (QuitRequested()) {
    *reason = "reading its log.txt was stopped by a quit signal";
    return false;
  }
  return true;
}

class FolderRecording : public Recording {
 public:
  explicit FolderRecording(std::vector<std::string> paths) : m_Paths(std::move(paths)) {}
  bool Read(long frame, RecordedImage* image, std::string* reason) override {
    if (frame < 0 || frame >= static_cast<long>(m_Paths.size())) {
      *reason = "no frame " + std::to_string(frame);
      return false;
    }
    return ReadImageFile(m_Paths[frame], image, reason);
  }

 private:
  std::vector<std::string> m_Paths;
};

}  // namespace

std::string TimeOfDayText(double seconds) {
  long long milliseconds = std::llround(seconds * 1000.0);
  milliseconds = ((milliseconds % 86400000) + 86400000) % 86400000;
  char text[16];
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%03lld", milliseconds / 3600000, milliseconds / 60000 % 60,
           milliseconds / 1000 % 60, milliseconds % 1000);
  return text;
}

bool ListCaptures(const std::string& folder, long first, long last, double framesPerSecond, CaptureListing* listing,
                  std::string* reason) {
  *listing = CaptureListing{};
  DIR* directory = opendir(folder.c_str());
  if (!directory) {
    *reason = strerror(errno);
    return false;
  }
  std::map<long, std::string> files;
  while (const dirent* entry = readdir(directory)) {
    const long number = CaptureNumber(entry->d_name);
    if (number < 0 || (first >= 0 && number < first) || (last >= 0 && number > last)) continue;
    files.emplace(number, folder + "/" + entry->d_name);  // "<n>.tif" before "<n>.tiff"
    if (static_cast<long>(files.size()) > kMaxRecordedFrames) break;
  }
  closedir(directory);
  if (static_cast<long>(files.size()) > kMaxRecordedFrames) {
    *reason = "it holds more than the " + std::to_string(kMaxRecordedFrames) + " numbered image files a recording may hold";
    return false;
  }
  if (files.empty()) {
    *reason = "it holds no numbered image files (<n>.tif)";
    if (first >= 0 || last >= 0) *reason += " in the range asked for";
    return false;
  }

  std::map<long, CaptureRecord> records;
  if (!ReadCaptureRecords(folder + "/log.txt", files, &records, reason)) return false;
  std::vector<CapturedFrame>& frames = listing->frames;
  for (const auto& [number, path] : files) {
    CapturedFrame frame;
    frame.number = number;
    frame.path = path;
    auto record = records.find(number);
    if (record != records.end()) {
      frame.recorded = true;
      frame.seconds = record->second.seconds;
      frame.timeText = record->second.timeText;
      frame.spacingX = record->second.spacingX;
      frame.spacingY = record->second.spacingY;
      frame.gray = record->second.gray;
      ++listing->recordedFrames;
    }
    frames.push_back(frame);
  }

  // Times of the frames without a record, by their numbers.
  std::vector<size_t> recorded;
  for (size_t i = 0; i < frames.size(); ++i)
    if (frames[i].recorded) recorded.push_back(i);
  double period = 1.0 / std::max(1e-3, framesPerSecond);
  if (recorded.size() >= 2) {
    const CapturedFrame& a = frames[recorded.front()];
    const CapturedFrame& b = frames[recorded.back()];
    if (b.seconds > a.seconds) period = (b.seconds - a.seconds) / static_cast<double>(b.number - a.number);
  }
  size_t next = 0;  // index into recorded of the first recorded frame at or after i
  for (size_t i = 0; i < frames.size(); ++i) {
    while (next < recorded.size() && recorded[next] < i) ++next;
    CapturedFrame& frame = frames[i];
    if (frame.recorded) continue;
    const CapturedFrame* before = next > 0 ? &frames[recorded[next - 1]] : nullptr;
    const CapturedFrame* after = next < recorded.size() ? &frames[recorded[next]] : nullptr;
    if (before && after) {
      frame.seconds = before->seconds + (after->seconds - before->seconds) * static_cast<double>(frame.number - before->number) /
                                            static_cast<double>(after->number - before->number);
    } else if (before) {
      frame.seconds = before->seconds + period * static_cast<double>(frame.number - before->number);
    } else if (after) {
      frame.seconds = after->seconds - period * static_cast<double>(after->number - frame.number);
    } else {
      frame.seconds = period * static_cast<double>(frame.number - frames.front().number);
    }
    frame.timeText = TimeOfDayText(frame.seconds);
  }
  return true;
}

namespace {

// libtiff's complaints stay off the console: what is wrong is said in the reason.
int Quiet(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

// The image data of an uncompressed TIFF (as captures are written) must lie within the file and
// hold what its sizes promise: the image library would allocate the whole frame, read what is
// there and fail the row without sizes (its own libtiff warning on the console). Of compressed
// data only its place in the file is checked.
bool CheckImageData(const std::string& path, std::string* reason) {
  std::string why;
  const int fd = OpenRegularFile(path, &why);
  struct stat info;
  if (fd < 0 || fstat(fd, &info) != 0) {
    if (fd >= 0) close(fd);
    *reason = fd >= 0 ? strerror(errno) : why;
    return false;
  }
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, Quiet, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(options, Quiet, nullptr);
  TIFF* tiff = TIFFFdOpenExt(fd, path.c_str(), "r", options);
  TIFFOpenOptionsFree(options);
  if (!tiff) {
    close(fd);
    *reason = "not a readable TIFF file";
    return false;
  }
  const bool tiled = TIFFIsTiled(tiff);
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, planar = PLANARCONFIG_CONTIG;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
  // Uncompressed: whole tiles, or every row of every plane.
  const unsigned long long needed =
      tiled ? static_cast<unsigned long long>(TIFFTileSize64(tiff)) * pieces
            : static_cast<unsigned long long>(TIFFScanlineSize64(tiff)) * height *
                  (planar == PLANARCONFIG_SEPARATE ? samples : 1);
  uint64_t* offsets = nullptr;
  uint64_t* counts = nullptr;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  const bool listed = TIFFGetField(tiff, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) &&
                      TIFFGetField(tiff, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) &&
                      offsets && counts;
  const unsigned long long fileSize = static_cast<unsigned long long>(info.st_size);
  unsigned long long listedBytes = 0, held = 0;
  for (uint32_t i = 0; listed && i < pieces; ++i) {
    listedBytes += counts[i];
    if (offsets[i] < fileSize) held += std::min<unsigned long long>(counts[i], fileSize - offsets[i]);
  }
  TIFFClose(tiff);  // closes fd
  const std::string sizes = std::to_string(width) + " x " + std::to_string(height) + " x " + std::to_string(samples);
  if (!listed) {
    *reason = "its image data is not listed (no strip or tile offsets)";
    return false;
  }
  if (held < listedBytes || (compression == COMPRESSION_NONE && held < needed)) {
    *reason = "its image data is truncated: " + sizes + " need " + std::to_string(needed) + " bytes" +
              (compression == COMPRESSION_NONE ? "" : " decoded") + ", the " + std::to_string(fileSize) +
              "-byte file holds " + std::to_string(held) + " of the " + std::to_string(listedBytes) + " its " +
              (tiled ? "tiles" : "strips") + " list";
    return false;
  }
  return true;
}

// Opens a captured frame's TIFF file and checks it is an image that plays: 2-D, 8-bit
// unsigned, gray, RGB or RGBA, of a supported size. Gives its size and stored components.
bool OpenImageFile(const std::string& path, itk::TIFFImageIO* io, size_t* width, size_t* height, unsigned* components,
                   std::string* reason) {
  // The image library opens the file by its path (more than once): a FIFO would block it.
  if (IsNotRegularFile(path, reason) || !CheckImageData(path, reason)) return false;
  if (!io->CanReadFile(path.c_str())) {
    *reason = "not a readable TIFF file";
    return false;
  }
  try {
    io->SetFileName(path);
    io->ReadImageInformation();
  } catch (const itk::ExceptionObject& error) {
    *reason = error.GetDescription();
    return false;
  }
  if (io->GetNumberOfDimensions() != 2 && !(io->GetNumberOfDimensions() == 3 && io->GetDimensions(2) == 1)) {
    *reason = "not a 2-D image";
    return false;
  }
  if (io->GetComponentType() != itk::IOComponentEnum::UCHAR) {
    *reason = "unsupported scalar type " + itk::ImageIOBase::GetComponentTypeAsString(io->GetComponentType()) +
              " (only 8-bit unsigned plays)";
    return false;
  }
  *components = io->GetNumberOfComponents();
  *width = io->GetDimensions(0);
  *height = io->GetDimensions(1);
  if (*components != 1 && *components != 3 && *components != 4) {
    *reason = std::to_string(*components) + " components per pixel are not supported (1 gray or 3 RGB play)";
    return false;
  }
  if (*width == 0 || *height == 0 || *width > static_cast<size_t>(kMaxRecordedSide) ||
      *height > static_cast<size_t>(kMaxRecordedSide)) {
    *reason = "its size " + std::to_string(*width) + " x " + std::to_string(*height) + " is not supported";
    return false;
  }
  return true;
}

}  // namespace

bool ReadImageFile(const std::string& path, RecordedImage* image, std::string* reason) {
  itk::TIFFImageIO::Pointer io = itk::TIFFImageIO::New();
  size_t width = 0, height = 0;
  unsigned components = 0;
  if (!OpenImageFile(path, io, &width, &height, &components, reason)) return false;
  try {
    itk::ImageIORegion region(2);
    region.SetSize(0, width);
    region.SetSize(1, height);
    io->SetIORegion(region);
    image->pixels.resize(width * height * components);
    io->Read(image->pixels.data());
  } catch (const itk::ExceptionObject& error) {
    *reason = error.GetDescription();
    return false;
  }
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->components = components == 1 ? 1 : 3;
  if (components == 4) {  // alpha dropped
    for (size_t i = 0; i < width * height; ++i)
      for (int c = 0; c < 3; ++c) image->pixels[3 * i + c] = image->pixels[4 * i + c];
    image->pixels.resize(width * height * 3);
  }
  return true;
}

std::unique_ptr<Recording> OpenFolderRecording(const std::string& folder, std::string* reason) {
  CaptureListing listing;
  const double rate = static_cast<double>(GetSettingNumber("QUILLON_FRAME_RATE"));
  if (!ListCaptures(folder, -1, -1, rate, &listing, reason)) return nullptr;
  std::vector<std::string> paths;
  for (const CapturedFrame& frame : listing.frames) paths.push_back(frame.path);
  auto recording = std::make_unique<FolderRecording>(std::move(paths));
  for (const CapturedFrame& frame : listing.frames) {
    recording->m_Seconds.push_back(frame.seconds);
    recording->m_TimeTexts.push_back(frame.timeText);
  }
  recording->m_Timed = listing.recordedFrames > 0;
  if (!recording->m_Timed) recording->m_TimeTexts.clear();
  // The captures' spacing as their first records give it (a capture of one source keeps one).
  recording->m_SpacingX = listing.frames.front().spacingX;
  recording->m_SpacingY = listing.frames.front().spacingY;
  const long frames = recording->Frames();
  recording->m_Description = "image folder, " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") +
                             (recording->m_Timed ? ", times from log.txt (" + std::to_string(listing.recordedFrames) +
                                                       " recorded)"
                                                 : ", no times in log.txt");
  return recording;
}

bool ReadImageFileInfo(const std::string& path, int* width, int* height, int* components, std::string* reason) {
  itk::TIFFImageIO::Pointer io = itk::TIFFImageIO::New();
  size_t w = 0, h = 0;
  unsigned stored = 0;
  if (!OpenImageFile(path, io, &w, &h, &stored, reason)) return false;
  *width = static_cast<int>(w);
  *height = static_cast<int>(h);
  *components = stored == 1 ? 1 : 3;
  return true;
}
