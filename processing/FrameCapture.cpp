// Frame capture: the current frame as a numbered TIFF file in the run folder, the output-image
// counter beside it, and the two image writers that vessel detection shares.
#include "processing/FrameProcessor.h"
#include "shell/RunLog.h"

#include <itkRescaleIntensityImageFilter.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iostream>

namespace {

std::string FramePath(const std::string& folder, int number) {
  return folder + "/" + std::to_string(number) + ".tif";
}

// Where a frame is written before it gets its number: a name of this process that no frame
// file can have, ending in ".tif" so that the writer picks TIFF.
std::string PartialPath(const std::string& folder) {
  return folder + "/.capture-" + std::to_string(getpid()) + ".tif";
}

// The number n of a file named "<n>.tif" (decimal digits only), or -1.
long FrameNumberOf(const char* name) {
  const char* dot = strchr(name, '.');
  if (!dot || dot == name || strcmp(dot, ".tif") != 0) return -1;
  long number = 0;
  for (const char* c = name; c != dot; ++c) {
    if (*c < '0' || *c > '9') return -1;
    number = number * 10 + (*c - '0');
    if (number > INT_MAX / 2) return -1;  // not a number this program gives
  }
  return number;
}

// The number after every frame file in the folder; 0 when it holds none or cannot be read.
int NumberPastFrameFiles(const std::string& folder) {
  DIR* directory = opendir(folder.empty() ? "/" : folder.c_str());
  if (!directory) return 0;
  long next = 0;
  while (const dirent* entry = readdir(directory)) next = std::max(next, FrameNumberOf(entry->d_name) + 1);
  closedir(directory);
  return static_cast<int>(next);
}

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

}  // namespace

void ReportImageException(const itk::ExceptionObject& error) {
  std::cerr << "ExceptionObject caught !" << std::endl;
  std::cerr << error << std::endl;
}

void FrameProcessor::SaveFrame() {
  if (!m_SaveFrames || !FramePixelsStored()) return;
  const std::string folder = m_OutputFolder;

  // Numbers continue past the counter and past every frame file already in the folder, so that
  // a run after a crash (whose counter may be behind) never reuses a number.
  if (!m_FolderNumbered || m_NumberedFolder != folder) {
    m_OutputImageCount = std::max(m_OutputImageCount, NumberPastFrameFiles(folder));
    m_NumberedFolder = folder;
    m_FolderNumbered = true;
  }
  int number = std::max(m_OutputImageCount, 0);
  while (Exists(FramePath(folder, number))) ++number;
  m_FileName = FramePath(folder, number);
  LogCapture(m_RunLog, m_FileName, m_AcquisitionTime);

  // The frame is written under a temporary name and linked to its number only when complete.
  const std::string partial = PartialPath(folder);
  const bool written =
      m_FrameHasColor ? WriteColorImage(partial.c_str()) : WriteGrayImage(m_GrayImage, partial.c_str());
  if (written) {
    int error;
    while ((error = LinkWithoutReplacing(partial, m_FileName)) == EEXIST) {
      // Taken since the check above (another writer in this folder): the next number.
      m_FileName = FramePath(folder, ++number);
      LogCapture(m_RunLog, m_FileName, m_AcquisitionTime);
    }
    if (error != 0) std::cerr << "Unable to store " << m_FileName << ": " << strerror(error) << std::endl;
  }
  unlink(partial.c_str());

  // A failed number is not reused. The counter file follows every capture; a failure to write
  // it is harmless because the next start also numbers past the files themselves.
  m_OutputImageCount = number + 1;
  WriteCountFile((folder + "/outputImageCount.txt").c_str(), m_OutputImageCount);
}

// An existing file is removed before it is written: writing over it in place makes the file
// system flush the file when it is closed, several ms per file.
bool FrameProcessor::WriteColorImage(const char* fileName) {
  unlink(fileName);
  m_ColorWriter->SetFileName(fileName);
  m_ColorWriter->SetInput(m_ColorImage);
  try {
    m_ColorWriter->Update();
    CheckWrittenWhole(m_ColorWriter->GetModifiableImageIO(), fileName);
  } catch (const itk::ExceptionObject& error) {
    ReportImageException(error);
    return false;
  }
  return true;
}

bool FrameProcessor::WriteGrayImage(GrayImageType* image, const char* fileName) {
  typedef itk::RescaleIntensityImageFilter<GrayImageType, GrayImageType> RescaleType;
  RescaleType::Pointer rescale = RescaleType::New();
  rescale->SetOutputMinimum(0);
  rescale->SetOutputMaximum(255);
  rescale->SetInput(image);
  try {
    rescale->Update();
  } catch (const itk::ExceptionObject& error) {
    ReportImageException(error);
    return false;
  }
  return WriteGrayFile(rescale->GetOutput(), fileName);
}

bool FrameProcessor::WriteGrayFile(GrayImageType* image, const char* fileName) {
  unlink(fileName);
  m_GrayWriter->SetFileName(fileName);
  m_GrayWriter->SetInput(image);
  bool written = true;
  try {
    m_GrayWriter->Update();
    CheckWrittenWhole(m_GrayWriter->GetModifiableImageIO(), fileName);
  } catch (const itk::ExceptionObject& error) {
    ReportImageException(error);
    written = false;
  }
  // The writer keeps no image alive between writes.
  m_GrayWriter->SetInput(nullptr);
  return written;
}

int ReadCountFile(const char* path) {
  int value = 0;
  std::ifstream in(path);
  int read;
  if (in >> read) value = read;
  std::cout << "loaded " << value << " from " << path << std::endl;
  return value;
}

bool WriteCountFile(const char* path, int count) {
  const std::string partial = std::string(path) + "." + std::to_string(getpid()) + ".partial";
  std::ofstream out(partial, std::ios::out | std::ios::trunc);
  if (!out) return false;
  out << count;
  out.close();
  if (!out || rename(partial.c_str(), path) != 0) {
    unlink(partial.c_str());
    return false;
  }
  return true;
}
