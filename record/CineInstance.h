// Captures as DICOM ultrasound instances beside their TIFFs. A capture span's frames go one by
// one into a part: the frames' bytes in ".dicom-<pid>-<n>.frames" and what the instance needs
// (study, series, UIDs, size, spacing, each frame's number and time) in ".dicom-<pid>-<n>.part",
// one line appended after each frame's bytes. Closing the part writes "<first>-<last>.dcm"
// (Ultrasound Multi-frame Image Storage, or Ultrasound Image Storage for one frame) from the
// two, then removes them; a part left by a killed process is closed the same way by the next
// start, with the frames that were whole. Memory holds one frame at most.
#pragma once

#include "base/FrameSpacing.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Who and what the files are about, the same for every instance of a run.
struct StudyContext {
  std::string patientId, patientName, birthDate, accession;  // empty: unknown (Type 2)
  std::string studyUid;
  std::string studyDate, studyTime;  // "YYYYMMDD", "hhmmss" in the site's clock
  std::string timezone;              // "+hhmm" or "-hhmm": the site's clock from UTC
};

// A UID that needs no registered root: "2.25." and a random 128-bit number in decimal.
std::string NewDicomUid();

// "YYYYMMDDhhmmss.ffffff" of seconds counted in the site's clock from 1 January 1970.
std::string DicomDateTime(double siteSeconds);
// The site's clock now (UTC moved by QUILLON_CLOCK_OFFSET_HOURS, as the run log's), and the
// offset as Timezone Offset From UTC gives it.
double SiteSecondsNow();
std::string SiteTimezone();
// The study of this run: a new UID dated now; the patient from QUILLON_PATIENT_ID,
// QUILLON_PATIENT_NAME, QUILLON_PATIENT_BIRTH_DATE and QUILLON_ACCESSION. A value that DICOM
// cannot carry is left out and said in *problems.
StudyContext StudyFromSettings(std::vector<std::string>* problems);

struct CineFrame {
  long long number = 0;  // the TIFF's
  const unsigned char* pixels = nullptr;
  int width = 0, height = 0, samples = 1;  // samples per pixel: 1 gray, 3 RGB
  FrameSpacing spacing;
  double siteSeconds = 0.0;  // acquisition, in the site's clock
};

// One series: the frames of a capture span, split into instances of at most maxFrames frames,
// and anew where the frame's size, colour or spacing changes. One thread feeds it.
class CineSeries {
 public:
  // closed gets each closed part's ".part" path (on the feeding thread).
  CineSeries(std::string folder, StudyContext study, int seriesNumber, long long maxFrames,
             std::function<void(const std::string& part)> closed);
  ~CineSeries();
  // Appends a frame; false with the reason when the part could not be written (the frame then
  // is not in the instance).
  bool Add(const CineFrame& frame, std::string* reason);
  // Closes the part being filled, if any.
  void Close();
  // Where the last frame added went: its part's ".part" path, the instance's UID, the frame's
  // place in it from 1.
  std::string PartPath() const;
  std::string InstanceUid() const;
  long long FramesInPart() const;
  const std::string& SeriesUid() const { return m_SeriesUid; }

 private:
  struct Part;
  bool Open(const CineFrame& frame, std::string* reason);
  std::string m_Folder;
  StudyContext m_Study;
  std::string m_SeriesUid;
  std::string m_SeriesDate, m_SeriesTime;
  int m_SeriesNumber;
  long long m_MaxFrames;
  int m_Instances = 0;
  std::function<void(const std::string&)> m_Closed;
  std::unique_ptr<Part> m_Part;
};

// Writes the instance of a part ("<first>-<last>.dcm" in the part's folder; another free name
// when that is taken by an instance of another UID) and removes the part's two files. False
// with the reason when no instance could be written (a part without a whole frame is removed).
// *dicom: the instance's path, also when an earlier try had already written it. placed runs with
// that path once the instance is whole under its name, before the part goes (a kill between the
// two runs it again at the next start).
bool WriteInstance(const std::string& part, std::string* dicom, std::string* reason,
                   const std::function<void(const std::string&)>& placed = nullptr);

// The ".part" files in folder that processes no longer running left behind.
std::vector<std::string> StaleParts(const std::string& folder);
