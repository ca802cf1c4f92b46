// The captures' way into the patient's record: every capture span also becomes a series of
// DICOM ultrasound instances in the run folder (record/CineInstance.h), and with QUILLON_PACS
// each closed instance is queued for the PACS (record/PacsStore.h). Listens to capture: the
// frames as the capture writer stores them, and the span's end; and to detection: each vessel
// measured becomes a report (record/VesselReport.h) when capture is on or QUILLON_DICOM_REPORT=1,
// referencing the captured frame it was measured on, written and queued after that frame's instance.
#pragma once

#include "base/FrameEvents.h"
#include "record/CineInstance.h"
#include "record/PacsStore.h"
#include "record/VesselReport.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class CaptureRecord : public FrameListener {
 public:
  // record(line, console): a run log record, on the console too when console is set (any thread).
  CaptureRecord(std::string folder, std::function<void(const std::string&, bool)> record);
  ~CaptureRecord() override;

  // Reads the settings (said when rejected), closes the parts a killed run left, says whether
  // the PACS answers C-ECHO and starts sending what waits.
  void Start();
  // Closes the span's instance and writes every closed part; the PACS queue stops after the
  // store under way, what waits staying on disk.
  void Stop();

  void CaptureStored(const StoredCapture& frame) override;
  void CaptureSpanEnded() override;
  void VesselMeasured(const VesselMeasurement& measurement) override;

  // Frames per instance for frames of bytes each: the setting, or as many as fit in 256 MB.
  static long long FramesPerInstance(long long setting, long long bytes);

 private:
  // A finding waiting for its frame's instance, or (no image) for the writer.
  struct Report {
    VesselFinding finding;
    std::string acquisitionTime;  // matches the frame's capture
    std::string instance, seriesUid;
    long long frame = 0;
    bool referenced = false;
  };
  void Assemble();
  void Closed(const std::string& part);
  // Queues the reports whose frames never reached an instance, without an image (m_SeriesMutex held).
  void ReleaseUnplaced();
  void WriteReport(Report report, const std::string& image);
  std::string m_Folder;
  std::function<void(const std::string&, bool)> m_Record;
  StudyContext m_Study;
  std::unique_ptr<PacsQueue> m_Pacs;
  std::mutex m_SeriesMutex;  // the series: the capture writer's thread and main's
  std::unique_ptr<CineSeries> m_Series;
  int m_SeriesNumber = 0;
  std::string m_LastFailure;
  std::vector<Report> m_Unplaced;  // measured on a frame capture is storing (m_SeriesMutex)
  std::string m_ReportSeries;      // the reports' series; number given with the first
  int m_ReportSeriesNumber = 0, m_Reports = 0;  // the writer's

  std::mutex m_Mutex;  // guards the parts to write and m_Stop
  std::condition_variable m_Wake;
  std::deque<std::string> m_Parts;
  std::multimap<std::string, Report> m_Placed;  // by the part holding their frame
  std::deque<Report> m_Loose;                   // without an image
  bool m_Stop = false;
  std::thread m_Writer;  // writes the instances of closed parts
};
