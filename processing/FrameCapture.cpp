// Frame capture: the current frame as a numbered TIFF file in the run folder, the output-image
// counter beside it, and the two image writers that vessel detection shares.
#include "processing/FrameProcessor.h"
#include "processing/BinaryMorphology.h"
#include "processing/TiffFile.h"
#include "platform/Settings.h"
#include "base/FrameSpacing.h"
#include "base/FrameEvents.h"
#include "base/FrameNumber.h"
#include "base/OperatorLine.h"
#include "base/RunLog.h"


#include <dirent.h>
#include <signal.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace {

std::string FramePath(const std::string& folder, int number) {
  return folder + "/" + std::to_string(number) + ".tif";
}

// Where a frame is written before it gets its number: a name of this process that no frame
// file can have, ending in ".tif" as the frames do.
std::string PartialPath(const std::string& folder) {
  return folder + "/.capture-" + std::to_string(getpid()) + ".tif";
}

// Where this process writes a counter file's next content before it takes the counter's name.
std::string CountPartialPath(const std::string& counter) {
  return counter + "." + std::to_string(getpid()) + ".partial";
}

// Frame numbers run from 0 to kNumberLimit - 1, so that the counter after the last one,
// kNumberLimit, is still an int.
const long long kNumberLimit = INT_MAX;

// The number after every frame file in the folder; 0 when it holds none or cannot be read.
long long NumberPastFrameFiles(const std::string& folder) {
  DIR* directory = opendir(folder.empty() ? "/" : folder.c_str());
  if (!directory) return 0;
  long long next = 0;
  while (const dirent* entry = readdir(directory)) next = std::max(next, FrameNumberOf(entry->d_name) + 1);
  closedir(directory);
  return next;
}

// The number after every frame that the folder's log.txt names in a capture record: a record
// written before a kill or a failed write names a number that holds no frame, and giving that
// number to another frame would leave one file with two acquisition times in the log.
long long NumberPastLoggedFrames(const std::string& folder) {
  std::ifstream log(folder + "/log.txt");
  long long next = 0;
  for (std::string line; std::getline(log, line);) {
    const size_t writing = line.find(" writing ");
    if (writing == std::string::npos) continue;
    const size_t acquired = line.find(" acquired at ", writing);
    if (acquired == std::string::npos) continue;
    const std::string path = line.substr(writing + 9, acquired - writing - 9);
    next = std::max(next, FrameNumberOf(path.substr(path.rfind('/') + 1)) + 1);
  }
  return next;
}

// The process id in a temporary name "<prefix><pid><suffix>", or 0.
pid_t OwnerOf(const std::string& name, const std::string& prefix, const std::string& suffix) {
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return 0;
  long long pid = 0;
  for (size_t i = prefix.size(); i < name.size() - suffix.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    pid = pid * 10 + (name[i] - '0');
    if (pid > INT_MAX) return 0;
  }
  return static_cast<pid_t>(pid);
}

// Removes the temporary frame and counter files that killed processes left in the folder
// (".capture-<pid>.tif", "outputImageCount.txt.<pid>.partial"); those of running processes stay.
void RemoveStaleTemporaryFiles(const std::string& folder) {
  DIR* directory = opendir(folder.empty() ? "/" : folder.c_str());
  if (!directory) return;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    pid_t owner = OwnerOf(name, ".capture-", ".tif");
    if (!owner) owner = OwnerOf(name, "outputImageCount.txt.", ".partial");
    if (owner && owner != getpid() && kill(owner, 0) != 0 && errno == ESRCH) unlink((folder + "/" + name).c_str());
  }
  closedir(directory);
}

}  // namespace

void RemoveStaleCaptureFiles(const std::string& folder) {
  RemoveStaleTemporaryFiles(folder);
}

namespace {

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Gives the file at from the name to unless that name exists: 0, or the errno (EEXIST when
// taken). Hard links keep this atomic; filesystems without them rename without replacing.
int LinkWithoutReplacing(const std::string& from, const std::string& to) {
  if (link(from.c_str(), to.c_str()) == 0) return 0;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  return errno;
}

// The TIFF writer does not report a failure while it closes the file, when the last strip and
// the directory are written (a full disk): a file whose directory does not read back, or that
// is shorter than its pixels, was cut short.
void CheckWrittenWhole(itk::ImageIOBase* writerIO, const char* fileName) {
  itk::ImageIOBase::Pointer io = dynamic_cast<itk::ImageIOBase*>(writerIO->CreateAnother().GetPointer());
  io->SetFileName(fileName);
  bool whole = true;
  try {
    io->ReadImageInformation();
  } catch (const itk::ExceptionObject&) {
    whole = false;
  }
  struct stat info;
  whole = whole && stat(fileName, &info) == 0 && info.st_size >= static_cast<off_t>(io->GetImageSizeInBytes());
  if (!whole)
    throw itk::ExceptionObject(__FILE__, __LINE__, std::string(fileName) + " was cut short", ITK_LOCATION);
}

void LogCapture(RunLog* log, const std::string& fileName, const char* acquisitionTime) {
  if (log) log->WriteLine(false, "writing %s acquired at %s", fileName.c_str(), acquisitionTime);
}

// The record that a logged number holds no frame, and why.
void LogNotStored(RunLog* log, const std::string& fileName, const std::string& reason) {
  if (log) log->WriteLine(false, "%s not stored: %s", fileName.c_str(), reason.c_str());
}

// An exception's description as one line of a log record: the system's reason when the image
// library gives one ("Reason: No space left on device"), else its text without the object
// address that opens it.
std::string OneLine(const char* text) {
  std::string line = text ? text : "";
  std::replace(line.begin(), line.end(), '\n', ' ');
  std::replace(line.begin(), line.end(), '\r', ' ');
  const size_t reason = line.rfind("Reason: ");
  if (reason != std::string::npos) {
    line = line.substr(reason + 8);
  } else {
    const size_t opening = line.find("): ");
    if (line.compare(0, 11, "ITK ERROR: ") == 0 && opening != std::string::npos) line = line.substr(opening + 3);
  }
  const size_t end = line.find_last_not_of(' ');
  return end == std::string::npos ? "the image writer failed" : line.substr(0, end + 1);
}

// The counter file rewritten after every frame without giving disk blocks back: the count goes
// into a scratch file, which then trades names with the counter file in one step, so that a
// reader sees the old count or the new one, as after a rename. A rename over the counter file
// frees the old file inside the rename, with the folder locked: on a disk that discards freed
// blocks at once, under CPU load, that took up to 200 ms, and the main thread's look for the
// next frame name in the folder waited for it. Used by one thread at a time.
class CountFileWriter {
 public:
  ~CountFileWriter() { Close(); }

  bool Write(const std::string& path, int count) {
    const std::string scratch = CountPartialPath(path);
    if (scratch != m_ScratchPath) Close();  // another folder: its scratch file goes
    m_ScratchPath = scratch;
    const std::string text = std::to_string(count);
    const int file = open(m_ScratchPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool written = file >= 0 && pwrite(file, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size()) &&
                   ftruncate(file, static_cast<off_t>(text.size())) == 0;
    if (file >= 0 && close(file) != 0) written = false;
    if (written && renameat2(AT_FDCWD, m_ScratchPath.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return true;
    // No counter file yet, or a filesystem that cannot exchange names: a plain replacement.
    Close();
    return WriteCountFile(path.c_str(), count);
  }

  // Removes the scratch file; unlink frees its blocks after the folder is unlocked.
  void Close() {
    if (!m_ScratchPath.empty()) unlink(m_ScratchPath.c_str());
    m_ScratchPath.clear();
  }

 private:
  std::string m_ScratchPath;
};

}  // namespace

// The mm per pixel a captured TIFF's resolution gives: the frame's when the source gave it,
// else the image's own (1 x 1), as before spacing was known.
template <typename Image>
static std::array<double, 2> TiffSpacing(const FrameSpacing& frame, const Image& image) {
  if (frame.Known()) return {frame.x, frame.y};
  return {image.GetSpacing()[0], image.GetSpacing()[1]};
}

// The writer thread of capture: frames queued by SaveFrame (numbered and logged already) are
// written under the temporary name and linked to their numbers here, with the counter file
// after each. What the log must hear about (a frame not stored) goes back to the main thread,
// which alone writes the run log.
class CaptureWriter {
 public:
  // Frames that may wait: a few frame periods of a slow disk, 1 MB each.
  static const int kSlots = 6;

  CaptureWriter(const itk::ImageRegion<2>& region, std::shared_ptr<CaptureFailures> failures)
      : m_Reported(std::move(failures)) {
    for (int i = 0; i < kSlots; ++i) {
      Slot& slot = m_Slots[i];
      slot.color = ColorImageType::New();
      slot.color->SetRegions(region);
      slot.color->Allocate();
      slot.gray = GrayImageType::New();
      slot.gray->SetRegions(region);
      slot.gray->Allocate();
      slot.stretched = GrayImageType::New();
      slot.stretched->SetRegions(region);
      slot.stretched->Allocate();
      m_Free.push_back(&slot);
    }
    m_Thread = std::thread(&CaptureWriter::Run, this);
  }
  ~CaptureWriter() {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Stop = true;
    }
    m_Wake.notify_all();
    m_Thread.join();
  }

  // Copies the frame into a free slot and queues it; false when every slot is taken.
  bool Queue(const FrameProcessor& frame, long long number) {
    Slot* slot;
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      if (m_Free.empty()) return false;
      slot = m_Free.front();
      m_Free.pop_front();
    }
    const size_t pixels = frame.m_Region.GetNumberOfPixels();
    slot->colour = frame.m_FrameHasColor;
    slot->keepGray = frame.m_KeepGray;
    if (slot->colour)
      std::copy_n(frame.m_ColorImage->GetBufferPointer(), pixels, slot->color->GetBufferPointer());
    else
      std::copy_n(frame.m_GrayImage->GetBufferPointer(), pixels, slot->gray->GetBufferPointer());
    slot->folder = frame.m_OutputFolder;
    slot->fileName = frame.m_FileName;
    slot->number = number;
    slot->spacing = LastFrameSpacing();
    slot->acquisitionTime = static_cast<const char*>(frame.m_AcquisitionTime);
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Queued.push_back(slot);
    }
    m_Wake.notify_all();
    return true;
  }

  // Waits until nothing is queued or being written.
  void Drain() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Idle.wait(lock, [this] { return m_Queued.empty() && !m_Writing; });
  }

  // Removes the counter's scratch file; after Drain, from the thread that queues frames (the
  // writer stays idle until that thread queues again).
  void CloseCountFile() { m_CountFile.Close(); }

  // The "<file> not stored: <reason>" records the writer produced since the last call.
  std::vector<std::pair<std::string, std::string>> TakeFailures() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::vector<std::pair<std::string, std::string>> failures;
    failures.swap(m_Failures);
    return failures;
  }

 private:
  struct Slot {
    ColorImageType::Pointer color;
    GrayImageType::Pointer gray, stretched;
    bool colour = false;
    bool keepGray = false;  // gray stored as it stands, not stretched
    std::string folder, fileName;
    long long number = 0;
    FrameSpacing spacing;  // of the frame, as the source gave it
    std::string acquisitionTime;
  };

  void Run() {
    std::unique_lock<std::mutex> lock(m_Mutex);
    for (;;) {
      m_Wake.wait(lock, [this] { return m_Stop || !m_Queued.empty(); });
      if (m_Queued.empty()) return;  // stopping, and nothing left
      Slot* slot = m_Queued.front();
      m_Queued.pop_front();
      m_Writing = true;
      lock.unlock();
      std::string reason;
      const bool stored = Store(*slot, &reason);
      if (stored) frame_events::CaptureResult(true); else frame_events::CaptureResult(false);
      m_CountFile.Write(slot->folder + "/outputImageCount.txt", static_cast<int>(std::min(slot->number + 1, kNumberLimit)));
      lock.lock();
      if (!stored) m_Failures.emplace_back(slot->fileName, reason);
      m_Free.push_back(slot);
      m_Writing = false;
      if (m_Queued.empty()) m_Idle.notify_all();
    }
  }

  // Writes the slot's frame under the temporary name, then gives it its number.
  bool Store(Slot& slot, std::string* reason) {
    const std::string partial = PartialPath(slot.folder);
    unlink(partial.c_str());
    const itk::Size<2> size = slot.gray->GetBufferedRegion().GetSize();
    bool written;
    if (slot.colour) {
      written = WriteTiffFile(partial.c_str(), reinterpret_cast<const unsigned char*>(slot.color->GetBufferPointer()),
                              size[0], size[1], 3, TiffSpacing(slot.spacing, *slot.color).data(), reason, slot.spacing.Known());
    } else {
      if (!slot.keepGray) StretchGray(slot.gray, slot.stretched);
      const GrayImageType* gray = slot.keepGray ? slot.gray : slot.stretched;
      written = WriteTiffFile(partial.c_str(), gray->GetBufferPointer(), size[0], size[1], 1,
                              TiffSpacing(slot.spacing, *gray).data(), reason, slot.spacing.Known());
    }
    if (!written) m_Reported->Add(*reason);
    StoredCapture stored;
    stored.pixels = slot.colour ? reinterpret_cast<const unsigned char*>(slot.color->GetBufferPointer())
                                : (slot.keepGray ? slot.gray : slot.stretched)->GetBufferPointer();
    stored.samples = slot.colour ? 3 : 1;
    int error = 0;
    if (written) {
      // A name taken since SaveFrame checked it (another writer in this folder) is not
      // renumbered here: the numbers after it belong to frames already queued.
      error = LinkWithoutReplacing(partial, slot.fileName);
      if (error != 0) {
        if (error != EEXIST) m_Reported->Add(strerror(error));
        *reason = strerror(error);
      }
    }
    unlink(partial.c_str());
    if (written && error == 0) {
      stored.path = slot.fileName.c_str();
      stored.number = slot.number;
      stored.width = static_cast<int>(size[0]);
      stored.height = static_cast<int>(size[1]);
      stored.spacing = slot.spacing;
      stored.acquisitionTime = slot.acquisitionTime.c_str();
      frame_events::CaptureStored(stored);
    }
    return written && error == 0;
  }

  Slot m_Slots[kSlots];
  const std::shared_ptr<CaptureFailures> m_Reported;
  std::mutex m_Mutex;  // guards the lists, the flags and the failures
  std::condition_variable m_Wake, m_Idle;
  std::deque<Slot*> m_Free, m_Queued;
  bool m_Writing = false;
  bool m_Stop = false;
  std::vector<std::pair<std::string, std::string>> m_Failures;
  CountFileWriter m_CountFile;  // the writer thread's
  std::thread m_Thread;  // last: starts when everything above exists
};

void CaptureWriterDeleter::operator()(CaptureWriter* writer) const {
  delete writer;
}

void FrameProcessor::StartCaptureWriter() {
  if (!m_CaptureWriter) m_CaptureWriter.reset(new CaptureWriter(m_Region, m_CaptureFailures));
}

void FrameProcessor::EndCaptureSpan() {
  if (!m_CaptureOpen) return;
  m_CaptureOpen = false;
  if (m_CaptureWriter) m_CaptureWriter->Drain();
  frame_events::CaptureSpanEnded();
}

void FrameProcessor::WaitForCaptures() {
  if (m_CaptureWriter) {
    m_CaptureWriter->Drain();
    m_CaptureWriter->CloseCountFile();
    for (const auto& [fileName, reason] : m_CaptureWriter->TakeFailures()) LogNotStored(m_RunLog, fileName, reason);
    // The writer saves the counter after each frame it stores; frames it never got (a full
    // queue) still used their numbers.
    if (m_FolderNumbered) WriteCountFile((m_NumberedFolder + "/outputImageCount.txt").c_str(), m_OutputImageCount);
  }
  EndCaptureSpan();
  for (const std::string& line : m_CaptureFailures->Lines()) OperatorSay(line);
}

void CaptureFailures::Add(const std::string& reason) {
  std::lock_guard<std::mutex> lock(m_Mutex);
  for (auto& [known, count] : m_Reasons)
    if (known == reason) {
      ++count;
      return;
    }
  if (m_Reasons.size() >= kMaxReasons) {
    if (m_Reasons.back().first != "other reasons") m_Reasons.emplace_back("other reasons", 0);
    ++m_Reasons.back().second;
    return;
  }
  m_Reasons.emplace_back(reason, 1);
  OperatorSay(std::cerr, "Capture failed: " + reason + " (later failures for this reason are only counted)");
}

std::vector<std::string> CaptureFailures::Lines() const {
  std::lock_guard<std::mutex> lock(m_Mutex);
  std::vector<std::string> lines;
  for (const auto& [reason, count] : m_Reasons)
    lines.push_back("Captures failed: " + std::to_string(count) + " (" + reason + ")");
  return lines;
}

void ReportImageException(const itk::ExceptionObject& error) {
  std::cerr << "ExceptionObject caught !" << std::endl;
  std::cerr << error << std::endl;
}

void StretchGray(const GrayImageType* image, GrayImageType* stretched) {
  // The image's lowest value becomes 0 and its highest 255, as ITK's rescale filter maps them.
  StretchGrayBytes(image->GetBufferPointer(), stretched->GetBufferPointer(), image->GetBufferedRegion().GetNumberOfPixels());
}

void FrameProcessor::SaveFrame() {
  if (m_CaptureWriter)
    for (const auto& [fileName, reason] : m_CaptureWriter->TakeFailures()) LogNotStored(m_RunLog, fileName, reason);
  if (!m_SaveFrames) EndCaptureSpan();
  if (!m_SaveFrames || !FramePixelsStored()) return;
  const std::string folder = m_OutputFolder;

  // Numbers continue past the counter, past every frame file already in the folder and past
  // every number its log names, so that a run after a crash (whose counter may be behind, and
  // whose last record may name a frame never stored) never reuses a number.
  if (!m_FolderNumbered || m_NumberedFolder != folder) {
    // Frames go only where no other user can read them off or replace the folder.
    const std::string unsafe = RunLog::WhyNotPrivate(folder);
    if (!unsafe.empty()) {
      m_SaveFrames = false;
      OperatorSay("Capture refused: " + unsafe);
      return;
    }
    RemoveStaleTemporaryFiles(folder);
    const long long past = std::max(NumberPastFrameFiles(folder), NumberPastLoggedFrames(folder));
    m_OutputImageCount = static_cast<int>(std::min(std::max<long long>(m_OutputImageCount, past), kNumberLimit));
    m_NumberedFolder = folder;
    m_FolderNumbered = true;
  }
  long long number = std::max(m_OutputImageCount, 0);
  while (number < kNumberLimit && Exists(FramePath(folder, static_cast<int>(number)))) ++number;
  if (number >= kNumberLimit) {
    StopCapture(folder);
    return;
  }
  m_FileName = FramePath(folder, static_cast<int>(number));
  LogCaptureState();
  LogCapture(m_RunLog, m_FileName, m_AcquisitionTime);

  if (m_CaptureWriter) {
    if (!m_CaptureWriter->Queue(*this, number)) {
      m_CaptureFailures->Add("the capture queue is full");
      LogNotStored(m_RunLog, m_FileName, "the capture queue is full");
      frame_events::CaptureResult(false);
    }
    m_OutputImageCount = static_cast<int>(std::min(number + 1, kNumberLimit));
    return;
  }

  // The frame is written under a temporary name and linked to its number only when complete.
  const std::string partial = PartialPath(folder);
  const bool written = WriteCaptureFile(partial.c_str());
  bool stored = false;
  if (!written) {
    m_CaptureFailures->Add(m_WriteError);
    LogNotStored(m_RunLog, m_FileName, m_WriteError);
  } else {
    int error;
    while ((error = LinkWithoutReplacing(partial, m_FileName)) == EEXIST) {
      // Taken since the check above (another writer in this folder): the next number.
      LogNotStored(m_RunLog, m_FileName, strerror(error));
      if (++number >= kNumberLimit) break;
      m_FileName = FramePath(folder, static_cast<int>(number));
      LogCapture(m_RunLog, m_FileName, m_AcquisitionTime);
    }
    if (error != 0 && error != EEXIST) {
      m_CaptureFailures->Add(strerror(error));
      LogNotStored(m_RunLog, m_FileName, strerror(error));
    }
    stored = error == 0;
  }
  if (stored) frame_events::CaptureResult(true); else frame_events::CaptureResult(false);
  unlink(partial.c_str());

  // A failed number is not reused. The counter file follows every capture; a failure to write
  // it is harmless because the next start also numbers past the files and the log.
  m_OutputImageCount = static_cast<int>(std::min(number + 1, kNumberLimit));
  WriteCountFile((folder + "/outputImageCount.txt").c_str(), m_OutputImageCount);
  if (number >= kNumberLimit) StopCapture(folder);
}

namespace {

// QUILLON_CAPTURE_GRAY: true for keep; anything but stretch or keep is said once and stretches.
bool KeepGraySetting() {
  const std::string value = GetSettingString("QUILLON_CAPTURE_GRAY");
  if (value == "keep") return true;
  if (value != "stretch") {
    static std::set<std::string>* reported = new std::set<std::string>;  // main thread only; lives until the end
    if (reported->insert(value).second)
      std::cout << "Setting QUILLON_CAPTURE_GRAY=" << value << " rejected: it takes stretch or keep; stretch is used instead"
                << std::endl;
  }
  return false;
}

}  // namespace

void FrameProcessor::LogCaptureState() {
  if (!m_CaptureOpen) {
    m_CaptureOpen = true;
    m_KeepGray = KeepGraySetting();
    m_LoggedSpacing[0] = m_LoggedSpacing[1] = -1.0;
    if (m_RunLog)
      m_RunLog->WriteLine(false, "%s", m_KeepGray ? "capture: gray frames kept as shown (QUILLON_CAPTURE_GRAY=keep)"
                                            : "capture: gray frames stretched to 0..255 (QUILLON_CAPTURE_GRAY=stretch)");
  }
  const FrameSpacing spacing = LastFrameSpacing();
  if (spacing.x == m_LoggedSpacing[0] && spacing.y == m_LoggedSpacing[1]) return;
  m_LoggedSpacing[0] = spacing.x;
  m_LoggedSpacing[1] = spacing.y;
  if (!m_RunLog) return;
  if (spacing.Known())
    m_RunLog->WriteLine(false, "capture: %.6g x %.6g mm per pixel", spacing.x, spacing.y);
  else
    m_RunLog->WriteLine(false, "%s", "capture: spacing unknown");
}

void FrameProcessor::StopCapture(const std::string& folder) {
  m_SaveFrames = false;
  OperatorSay("Capture stopped: no frame number is left in " + folder + " (the last is " +
              std::to_string(kNumberLimit - 1) + ")");
}

bool FrameProcessor::WriteCaptureFile(const char* fileName) {
  unlink(fileName);
  const FrameSpacing frame = LastFrameSpacing();
  const itk::Size<2> size = m_Region.GetSize();
  if (m_FrameHasColor)
    return WriteTiffFile(fileName, reinterpret_cast<const unsigned char*>(m_ColorImage->GetBufferPointer()), size[0],
                         size[1], 3, TiffSpacing(frame, *m_ColorImage).data(), &m_WriteError, frame.Known());
  std::vector<unsigned char> stretched;
  const unsigned char* gray = m_GrayImage->GetBufferPointer();
  if (!m_KeepGray) {
    stretched.resize(m_Region.GetNumberOfPixels());
    StretchGrayBytes(gray, stretched.data(), stretched.size());
    gray = stretched.data();
  }
  return WriteTiffFile(fileName, gray, size[0], size[1], 1, TiffSpacing(frame, *m_GrayImage).data(), &m_WriteError,
                       frame.Known());
}

// An existing file is removed before it is written: writing over it in place makes the file
// system flush the file when it is closed, several ms per file.
bool FrameProcessor::WriteColorImage(const char* fileName, bool reportErrors) {
  unlink(fileName);
  m_ColorWriter->SetFileName(fileName);
  m_ColorWriter->SetInput(m_ColorImage);
  try {
    m_ColorWriter->Update();
    CheckWrittenWhole(m_ColorWriter->GetModifiableImageIO(), fileName);
  } catch (const itk::ExceptionObject& error) {
    if (reportErrors) ReportImageException(error);
    m_WriteError = OneLine(error.GetDescription());
    return false;
  }
  return true;
}

bool FrameProcessor::WriteGrayImage(GrayImageType* image, const char* fileName, bool reportErrors) {
  GrayImageType::Pointer stretched = GrayImageType::New();
  stretched->SetRegions(image->GetBufferedRegion());
  stretched->Allocate();
  StretchGray(image, stretched);
  return WriteGrayFile(stretched, fileName, reportErrors);
}

bool FrameProcessor::WriteGrayFile(GrayImageType* image, const char* fileName, bool reportErrors) {
  unlink(fileName);
  m_GrayWriter->SetFileName(fileName);
  m_GrayWriter->SetInput(image);
  bool written = true;
  try {
    m_GrayWriter->Update();
    CheckWrittenWhole(m_GrayWriter->GetModifiableImageIO(), fileName);
  } catch (const itk::ExceptionObject& error) {
    if (reportErrors) ReportImageException(error);
    m_WriteError = OneLine(error.GetDescription());
    written = false;
  }
  // The writer keeps no image alive between writes.
  m_GrayWriter->SetInput(nullptr);
  return written;
}

int ReadCountFile(const char* path) {
  int value = 0;
  // A link in the counter's place is not followed (nor one in its scratch file's, below).
  std::string text;
  const int file = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  char chunk[64];
  for (ssize_t n; file >= 0 && text.size() < 4096 && (n = ::read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(n));
  if (file >= 0) close(file);
  std::istringstream in(text);
  int read;
  if (in >> read && read >= 0) value = read;
  std::cout << "loaded " << value << " from " << path << std::endl;
  return value;
}

bool WriteCountFile(const char* path, int count) {
  const std::string partial = CountPartialPath(path);
  const int file = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (file < 0) return false;
  const std::string text = std::to_string(count);
  bool written = write(file, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(file) != 0) written = false;
  if (!written || rename(partial.c_str(), path) != 0) {
    unlink(partial.c_str());
    return false;
  }
  return true;
}
