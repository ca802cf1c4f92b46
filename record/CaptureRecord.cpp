/*
 * Turns stored capture frames and vessel measurements into DICOM files in the run folder, and
 * hands them to a PACS queue when one is set. CaptureStored feeds frames to the open series; a
 * part that ends comes back through Closed to the writer thread, where Assemble writes the
 * instance and then the reports placed on it. A measurement made during capture waits for its
 * frame to be stored. One lock covers the series and the unmatched reports, another the writer's
 * queues; where both are held, the series lock is taken first.
 */
#include "record/CaptureRecord.h"

#include "platform/Settings.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctk.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Seconds in the site's clock of an acquisition "hh:mm:ss.mmm" seen now: today's, or
// yesterday's for a time more than 12 hours ahead (a frame from before midnight).
double AcquisitionSeconds(const char* text) {
  // The text carries no day, so the clock supplies it. Seen at 00:00:05, "23:59:58" first lands
  // nearly 24 hours ahead, past the 12 hour limit, so a day comes off and the result is 7 seconds
  // ago. Null or unparsable text gives the current time.
  const double now = SiteSecondsNow();
  int hours, minutes;
  double seconds;
  if (!text || sscanf(text, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) return now;
  const double midnight = std::floor(now / 86400.0) * 86400.0;
  double at = midnight + hours * 3600.0 + minutes * 60.0 + seconds;
  if (at > now + 12 * 3600.0) at -= 86400.0;
  return at;
}

// A spacing as the capture record gives it (6 significant digits), so that the export of the run
// folder, which reads it there, writes the same regions.
double AsLogged(double millimetres) {
  char text[32];
  // Digits after the sixth are lost on purpose: 0.12345678 comes back as 0.123457.
  snprintf(text, sizeof text, "%.6g", millimetres);
  return strtod(text, nullptr);
}

}  // namespace

CaptureRecord::CaptureRecord(std::string folder, std::function<void(const std::string&, bool)> record)
    : m_Folder(std::move(folder)), m_Record(std::move(record)) {}

CaptureRecord::~CaptureRecord() {
  Stop();
}

long long CaptureRecord::FramesPerInstance(long long setting, long long bytes) {
  if (setting > 0) return setting;
  // 1024 x 768 frames of one sample take 786432 bytes, and 268435456 / 786432 gives 341 frames.
  // The inner max avoids a division by zero; the outer one gives a frame larger than 256 MB an
  // instance of its own.
  return std::max<long long>(1, (256LL << 20) / std::max<long long>(1, bytes));
}

void CaptureRecord::Start() {
  std::vector<std::string> problems;
  m_Study = StudyFromSettings(&problems);
  // A rejected setting is only logged; the study goes on with that field empty.
  for (const std::string& problem : problems) m_Record(problem, true);
  const std::string pacs = GetSettingString("QUILLON_PACS");
  if (!pacs.empty()) {
    PacsPeer peer;
    std::string reason;
    if (!ParsePeer(pacs, GetSettingString("QUILLON_AET"), &peer, &reason)) {
      m_Record("Setting QUILLON_PACS=" + pacs + " rejected: " + reason + "; nothing is sent", true);
    } else {
      // The echo result is only logged. The queue is made either way, so instances are still
      // handed to it while the PACS doesn't answer.
      const std::string echo = EchoPeer(peer);
      if (echo.empty())
        m_Record("PACS " + peer.Name() + " answers C-ECHO (calling AE " + peer.callingAe + ")", true);
      else
        m_Record("PACS " + peer.Name() + " C-ECHO failed: " + echo, true);
      m_Pacs = std::make_unique<PacsQueue>(m_Folder, peer, m_Record);
    }
  }
  // Parts a killed run left: their instances are written and queued first, in order.
  for (const std::string& part : StaleParts(m_Folder)) {
    std::string dicom, reason;
    // This runs on the caller's thread, before the writer thread exists and before the PACS queue
    // is started.
    if (WriteInstance(part, &dicom, &reason, [this](const std::string& path) {
          if (m_Pacs) m_Pacs->Enqueue(path);
        }))
      m_Record("DICOM " + dicom.substr(dicom.rfind('/') + 1) + " made whole from the capture a stopped run left", false);
    else
      m_Record("DICOM: a part a stopped run left is removed: " + reason, false);
  }
  m_Writer = std::thread(&CaptureRecord::Assemble, this);
  if (m_Pacs) m_Pacs->Start();
}

void CaptureRecord::Stop() {
  {
    // Must come before m_Stop is set: the last part and the unmatched reports have to be in the
    // writer's queues when it checks whether anything is left.
    std::lock_guard<std::mutex> lock(m_SeriesMutex);
    m_Series.reset();  // closes its part
    ReleaseUnplaced();
  }
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Stop = true;
  }
  m_Wake.notify_all();
  // The writer drains its queues before it ends and still calls Enqueue while doing so, hence the
  // join before m_Pacs is stopped and reset. After a first Stop the thread is no longer joinable
  // and m_Pacs is null, so the destructor's call does no more here.
  if (m_Writer.joinable()) m_Writer.join();
  if (m_Pacs) {
    m_Pacs->Stop();
    const size_t waiting = m_Pacs->Waiting();
    if (waiting) m_Record("PACS: " + std::to_string(waiting) + " waiting for the next start", true);
    m_Pacs.reset();
  }
}

void CaptureRecord::CaptureStored(const StoredCapture& frame) {
  CineFrame cine;
  cine.number = frame.number;
  cine.pixels = frame.pixels;
  cine.width = frame.width;
  cine.height = frame.height;
  cine.samples = frame.samples;
  // Rounded before Add sees it, since a change of spacing there starts a new instance.
  cine.spacing = frame.spacing.Known() ? FrameSpacing{AsLogged(frame.spacing.x), AsLogged(frame.spacing.y)} : FrameSpacing{};
  cine.siteSeconds = AcquisitionSeconds(frame.acquisitionTime);
  std::string reason;
  bool added;
  {
    std::lock_guard<std::mutex> lock(m_SeriesMutex);
    // The first frame of a span opens the series. Its size sets the frame limit for the whole
    // series, even if later frames differ in size.
    if (!m_Series) {
      const long long frames = FramesPerInstance(GetSettingNumber("QUILLON_DICOM_FRAMES"),
                                                 static_cast<long long>(frame.width) * frame.height * frame.samples);
      m_Series = std::make_unique<CineSeries>(m_Folder, m_Study, ++m_SeriesNumber, frames,
                                              [this](const std::string& part) { Closed(part); });
    }
    added = m_Series->Add(cine, &reason);
    // A report measured on this frame goes with its instance.
    for (auto report = m_Unplaced.begin(); added && report != m_Unplaced.end();) {
      // The acquisition time text is the only link between a measurement and its frame, and
      // several reports may match one frame.
      if (report->acquisitionTime != (frame.acquisitionTime ? frame.acquisitionTime : "")) {
        ++report;
        continue;
      }
      report->instance = m_Series->InstanceUid();
      report->seriesUid = m_Series->SeriesUid();
      // Read after Add, so the frame just stored is counted: the first frame of a part is 1.
      report->frame = m_Series->FramesInPart();
      report->referenced = true;
      // m_SeriesMutex is still held, so the part can't close in between: the report is in m_Placed
      // before Closed hands that part to the writer.
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Placed.emplace(m_Series->PartPath(), *report);
      report = m_Unplaced.erase(report);
    }
  }
  // Said once per reason, as capture's own failures.
  if (!added && reason != m_LastFailure) m_Record("DICOM: frame " + std::to_string(frame.number) + " left out: " + reason, true);
  // Only the latest reason is kept, so failures A, A, B, A give three log lines.
  if (!added) m_LastFailure = reason;
}

void CaptureRecord::CaptureSpanEnded() {
  std::lock_guard<std::mutex> lock(m_SeriesMutex);
  // Destroying the series closes its part, which reaches the writer through Closed. The next
  // stored frame then opens a series with a new number.
  m_Series.reset();
  ReleaseUnplaced();
}

void CaptureRecord::VesselMeasured(const VesselMeasurement& measurement) {
  if (!measurement.capturing && GetSettingNumber("QUILLON_DICOM_REPORT") != 1) return;
  Report report;
  report.finding.vessels = measurement.vessels;
  report.finding.column = measurement.column;
  report.finding.row = measurement.row;
  report.finding.spacing = measurement.spacing;
  report.finding.depthMm = measurement.depthMm;
  report.finding.diameterMm = measurement.diameterMm;
  report.finding.kind = measurement.kind ? measurement.kind : "";
  report.finding.siteSeconds = AcquisitionSeconds(measurement.acquisitionTime);
  report.acquisitionTime = measurement.acquisitionTime ? measurement.acquisitionTime : "";
  if (measurement.capturing) {
    std::lock_guard<std::mutex> lock(m_SeriesMutex);
    // CaptureStored moves it to m_Placed once the frame with the same time is added; if none
    // comes, ReleaseUnplaced sends it on without an image.
    m_Unplaced.push_back(report);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Loose.push_back(report);
  }
  m_Wake.notify_all();
}

void CaptureRecord::ReleaseUnplaced() {
  if (m_Unplaced.empty()) return;
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const Report& report : m_Unplaced) m_Loose.push_back(report);
  }
  m_Unplaced.clear();
  m_Wake.notify_all();
}

// Runs on the writer thread with m_Mutex released, as it reads and writes files and takes
// m_SeriesMutex. If the image can't be read, the report is still written, without a reference.
void CaptureRecord::WriteReport(Report report, const std::string& image) {
  ImageReference reference;
  if (report.referenced) {
    // The instance's class and frames as written: one frame makes an Ultrasound Image.
    DcmFileFormat file;
    OFString sopClass;
    Sint32 frames = 1;
    // Values longer than 256 bytes are left on disk, so the pixel data isn't loaded just to learn
    // the class and frame count.
    if (!image.empty() && file.loadFile(image.c_str(), EXS_Unknown, EGL_noChange, 256).good() &&
        file.getDataset()->findAndGetOFString(DCM_SOPClassUID, sopClass).good()) {
      file.getDataset()->findAndGetSint32(DCM_NumberOfFrames, frames);
      reference.sopClass = sopClass.c_str();
      reference.sopInstance = report.instance;
      reference.seriesUid = report.seriesUid;
      // 0 stands for an image without frame numbers; the log line below shows it as frame 1.
      reference.frame = frames > 1 ? report.frame : 0;
    } else {
      report.referenced = false;
    }
  }
  if (m_ReportSeries.empty()) {
    m_ReportSeries = NewDicomUid();
    // The counter is shared with CaptureStored, which numbers the capture series from it on
    // another thread.
    std::lock_guard<std::mutex> lock(m_SeriesMutex);
    m_ReportSeriesNumber = ++m_SeriesNumber;
  }
  std::string path, reason;
  if (!WriteVesselReport(m_Folder, m_Study, m_ReportSeries, m_ReportSeriesNumber, ++m_Reports, report.finding,
                         report.referenced ? &reference : nullptr, &path, &reason)) {
    m_Record("DICOM vessel report not written: " + reason, true);
    return;
  }
  const std::string name = path.substr(path.rfind('/') + 1);
  m_Record("DICOM " + name + ": vessel report (Comprehensive SR)" +
               (report.referenced ? " on frame " + std::to_string(std::max(1LL, reference.frame)) + " of " +
                                        image.substr(image.rfind('/') + 1)
                                  : ", no captured frame"),
           false);
  if (m_Pacs) m_Pacs->Enqueue(path);
}

// Called from CineSeries::Close, with m_SeriesMutex held by whoever closed the part. It only
// queues the path, so capture doesn't wait for the instance to be written.
void CaptureRecord::Closed(const std::string& part) {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Parts.push_back(part);
  }
  m_Wake.notify_all();
}

void CaptureRecord::Assemble() {
  std::unique_lock<std::mutex> lock(m_Mutex);
  for (;;) {
    // With m_Stop set the wait no longer blocks, but the loop goes on until both queues are empty.
    m_Wake.wait(lock, [this] { return m_Stop || !m_Parts.empty() || !m_Loose.empty(); });
    if (!m_Loose.empty()) {
      Report report = m_Loose.front();
      m_Loose.pop_front();
      lock.unlock();
      WriteReport(report, "");
      lock.lock();
      continue;
    }
    if (m_Parts.empty()) return;  // stopping, and nothing left
    const std::string part = m_Parts.front();
    m_Parts.pop_front();
    std::vector<Report> reports;
    const auto placed = m_Placed.equal_range(part);
    // Taken out under the lock together with the part, whose series has already moved on, so no
    // more reports can be placed on it.
    for (auto it = placed.first; it != placed.second; ++it) reports.push_back(it->second);
    m_Placed.erase(placed.first, placed.second);
    lock.unlock();
    std::string dicom, reason;
    const bool written = WriteInstance(part, &dicom, &reason, [this](const std::string& path) {
      if (m_Pacs) m_Pacs->Enqueue(path);
    });
    if (!written)
      m_Record("DICOM instance not written: " + reason + " (its frames stay as TIFFs; the next start tries again)", true);
    for (Report& report : reports) {
      // The instance was queued inside WriteInstance, so its reports follow it to the PACS. If it
      // wasn't written, they go out without a reference.
      report.referenced = written;
      WriteReport(report, written ? dicom : "");
    }
    lock.lock();
  }
}
