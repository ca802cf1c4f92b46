// A detection's result in the patient's record: a Comprehensive SR (Modality SR, a series of its
// own in the run's study) with the marked vessel's depth and diameter in mm (UCUM), its centre,
// the frame's time, and, when the frame was captured, the centre as a point on that frame of its
// instance. An SR rather than a key object: a key object must reference an image, and most
// detections happen with capture off, where the SR still carries the measurement.
#pragma once

#include "record/CineInstance.h"

#include <string>

struct VesselFinding {
  unsigned long vessels = 0;
  int column = 0, row = 0;  // buffer pixels
  FrameSpacing spacing;     // unknown: no measurement in mm
  double depthMm = 0, diameterMm = 0;
  std::string kind;         // "artery", "vein" or ""
  double siteSeconds = 0;   // the frame's acquisition, in the site's clock
};

// The captured frame a finding was measured on.
struct ImageReference {
  std::string sopClass, sopInstance, seriesUid;
  long long frame = 0;  // from 1 in a multi-frame instance; 0: a single-frame instance
};

// Writes "vessel-<n>.dcm" (the first free n) into folder; image may be null. False with the
// reason when it could not be written; *path: the file.
bool WriteVesselReport(const std::string& folder, const StudyContext& study, const std::string& seriesUid,
                       int seriesNumber, int instanceNumber, const VesselFinding& finding, const ImageReference* image,
                       std::string* path, std::string* reason);
