/*
 * Turns a run folder's recorded frames into DICOM instances, reading the log to tell which capture
 * span each frame belongs to. The frames are walked in the listing's order and fed to a
 * CineSeries, which is replaced whenever the span changes. Finished parts come back through the
 * write callback, which shares the failure flag with the loop, so one bad frame or instance is
 * reported and the rest still go on.
 */
#include "export/DicomExport.h"

#include "platform/Settings.h"
#include "record/CaptureRecord.h"
#include "record/CineInstance.h"
#include "sources/replay/CaptureFolder.h"

#include <fstream>
#include <map>
#include <ostream>
#include <vector>

namespace {

// The capture span of each logged frame path: a span opens with the record of how its gray
// frames are stored (FrameProcessor::LogCaptureState), once per capture.
std::map<std::string, int> SpansOfFrames(const std::string& folder) {
  // Keyed by file name without its folder, so the lookup still works if the run folder was moved.
  // Frames logged before the first capture record get span 0, and an unreadable log gives an empty
  // map.
  std::map<std::string, int> spans;
  std::ifstream log(folder + "/log.txt");
  int span = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" capture: gray frames ") != std::string::npos) ++span;
    const size_t writing = line.find(" writing ");
    const size_t acquired = line.find(" acquired at ", writing == std::string::npos ? 0 : writing);
    if (writing == std::string::npos || acquired == std::string::npos) continue;
    // " writing " is 9 characters long: from " writing /run/12.tif acquired at " this takes
    // "/run/12.tif", stored as "12.tif".
    const std::string path = line.substr(writing + 9, acquired - writing - 9);
    spans[path.substr(path.rfind('/') + 1)] = span;
  }
  return spans;
}

}  // namespace

int ExportDicom(const std::string& folder, std::ostream& out, std::ostream& err) {
  const std::string program = "quillon_export: ";
  CaptureListing listing;
  std::string reason;
  if (!ListCaptures(folder, -1, -1, static_cast<double>(GetSettingNumber("QUILLON_FRAME_RATE")), &listing, &reason)) {
    err << program << folder << ": " << reason << std::endl;
    return 1;
  }
  // Problems with the study settings are reported but do not stop the export.
  std::vector<std::string> problems;
  const StudyContext study = StudyFromSettings(&problems);
  for (const std::string& problem : problems) err << program << problem << std::endl;
  const std::map<std::string, int> spans = SpansOfFrames(folder);

  // This flag and write are declared before series because the series uses write, even while being
  // closed.
  bool failed = false;
  const auto write = [&](const std::string& part) {
    std::string dicom, why;
    if (WriteInstance(part, &dicom, &why)) {
      out << dicom << std::endl;
    } else {
      err << program << "an instance was not written: " << why << std::endl;
      failed = true;
    }
  };
  std::unique_ptr<CineSeries> series;
  int seriesNumber = 0, currentSpan = -1;
  RecordedImage image;
  for (const CapturedFrame& frame : listing.frames) {
    const std::string name = frame.path.substr(frame.path.rfind('/') + 1);
    const auto span = spans.find(name);
    // Leaving out such a frame does not count as a failure.
    if (!frame.recorded || span == spans.end()) {
      err << program << name << " has no capture record; left out" << std::endl;
      continue;
    }
    if (!ReadImageFile(frame.path, &image, &reason)) {
      err << program << frame.path << ": " << reason << std::endl;
      failed = true;
      continue;
    }
    if (!series || span->second != currentSpan) {
      series.reset();  // closes the last span's part
      currentSpan = span->second;
      // Widened before multiplying, so a large picture does not overflow int. The span's first
      // readable frame sets the size for the whole series.
      const long long bytes = static_cast<long long>(image.width) * image.height * image.components;
      series = std::make_unique<CineSeries>(
          folder, study, ++seriesNumber, CaptureRecord::FramesPerInstance(GetSettingNumber("QUILLON_DICOM_FRAMES"), bytes), write);
    }
    CineFrame cine;
    cine.number = frame.number;
    // Points into image, which the next ReadImageFile fills again.
    cine.pixels = image.pixels.data();
    cine.width = image.width;
    cine.height = image.height;
    cine.samples = image.components;
    cine.spacing = FrameSpacing{frame.spacingX, frame.spacingY};
    cine.siteSeconds = frame.seconds;
    if (!series->Add(cine, &reason)) {
      err << program << frame.path << ": " << reason << std::endl;
      failed = true;
    }
  }
  // Closed before the result is read, because writing the last part can still set failed.
  series.reset();
  return failed ? 1 : 0;
}
