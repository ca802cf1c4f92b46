#include "export/SequenceExport.h"

#include "platform/Settings.h"
#include "sources/replay/CaptureFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>

namespace {

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool WriteAll(int fd, const unsigned char* data, size_t bytes) {
  while (bytes > 0) {
    const ssize_t written = write(fd, data, bytes);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    data += written;
    bytes -= static_cast<size_t>(written);
  }
  return true;
}

std::string Seconds(double value) {
  char text[32];
  snprintf(text, sizeof text, "%.3f", value);
  return text;
}

std::string FrameKey(size_t frame, const char* field) {
  char text[64];
  snprintf(text, sizeof text, "Seq_Frame%04zu_%s", frame, field);
  return text;
}

}  // namespace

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

std::string SequenceWriter::Header(Format format, int width, int height, int components,
                                   const std::vector<double>& seconds, const std::vector<long>& numbers) {
  const bool rgb = components == 3;
  const size_t frames = seconds.size();
  std::ostringstream h;
  if (format == Format::kNrrd) {
    // 3D Slicer's volume sequence: three spatial axes (the third of size 1), the frames last.
    const std::string vector = rgb ? "vector " : "";
    h << "NRRD0004\n"
      << "type: unsigned char\n"
      << "dimension: " << (rgb ? 5 : 4) << "\n"
      << "space: left-posterior-superior\n"
      << "sizes: " << (rgb ? "3 " : "") << width << ' ' << height << " 1 " << frames << "\n"
      << "space directions: " << (rgb ? "none " : "") << "(1,0,0) (0,1,0) (0,0,1) none\n"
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
      << "ultrasound image type:=" << (rgb ? "RGB_COLOR" : "BRIGHTNESS") << "\n";
    for (size_t i = 0; i < frames; ++i) {
      h << FrameKey(i, "FrameNumber") << ":=" << numbers[i] << "\n";
      h << FrameKey(i, "Timestamp") << ":=" << Seconds(seconds[i]) << "\n";
      h << FrameKey(i, "ImageStatus") << ":=OK\n";
    }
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
      << "ElementSpacing = 1 1 1\n"
      << "Offset = 0 0 0\n"
      << "TransformMatrix = 1 0 0 0 1 0 0 0 1\n"
      << "UltrasoundImageOrientation = MF\n"
      << "UltrasoundImageType = " << (rgb ? "RGB_COLOR" : "BRIGHTNESS") << "\n"
      << "ElementType = MET_UCHAR\n";
    for (size_t i = 0; i < frames; ++i) {
      h << FrameKey(i, "FrameNumber") << " = " << numbers[i] << "\n";
      h << FrameKey(i, "Timestamp") << " = " << Seconds(seconds[i]) << "\n";
      h << FrameKey(i, "ImageStatus") << " = OK\n";
    }
    h << "ElementDataFile = LOCAL\n";
  }
  return h.str();
}

bool SequenceWriter::Begin(int fd, Format format, int width, int height, int components,
                           const std::vector<double>& seconds, const std::vector<long>& numbers) {
  m_Fd = fd;
  m_Width = width;
  m_Height = height;
  m_Components = components;
  const std::string header = Header(format, width, height, components, seconds, numbers);
  return WriteAll(fd, reinterpret_cast<const unsigned char*>(header.data()), header.size());
}

bool SequenceWriter::Append(const RecordedImage& image) {
  if (image.width != m_Width || image.height != m_Height || image.components > m_Components) {
    errno = EINVAL;
    return false;
  }
  const size_t pixels = static_cast<size_t>(m_Width) * m_Height;
  if (image.components == m_Components) return WriteAll(m_Fd, image.pixels.data(), pixels * m_Components);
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

  // Written under a temporary name, renamed when complete.
  const std::string partial = request.output + ".partial";
  const int fd = open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    err << program << partial << ": " << strerror(errno) << std::endl;
    return 1;
  }
  auto fail = [&](const std::string& message) {
    err << program << message << std::endl;
    close(fd);
    unlink(partial.c_str());
    return 1;
  };
  SequenceWriter writer;
  if (!writer.Begin(fd, format, width, height, components, seconds, numbers))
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
    err << program << partial << ": " << error << std::endl;
    return 1;
  }
  if (rename(partial.c_str(), request.output.c_str()) != 0) {
    const std::string error = strerror(errno);
    unlink(partial.c_str());
    err << program << request.output << ": " << error << std::endl;
    return 1;
  }
  out << program << "wrote " << frames.size() << (frames.size() == 1 ? " frame" : " frames") << " of " << width
      << " x " << height << (components == 1 ? " gray" : " RGB") << " to " << request.output << std::endl;
  return 0;
}
