// The calibration globals as start-up leaves them, for tests that change them: the constants
// written out by hand, and one call that puts every calibration global back.
#pragma once

#include "calibration/AffineCalibration.h"
#include "calibration/CalibrationProcedure.h"
#include "base/FrameSpacing.h"

#include <fstream>

inline const Matrix3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
// The picture's corners before any transform, display units.
inline const Matrix3x4 kUntransformedCorners = {{{-1, -1, 1, 1}, {-1, 1, 1, -1}, {1, 1, 1, 1}}};
// Targets (0, 0.1), (0, 0), (0, -0.1) and the measured points that start out on them.
inline const Matrix3 kInitialPoints = {{{0, 0, 0}, {0.1, 0, -0.1}, {1, 1, 1}}};

// Idle, not measuring, untransformed, no offsets, the coarse arrow step; no calibration file and
// no frame spacing known.
inline void RestoreCalibrationGlobals() {
  calibrationFromFile = false;
  SetLastFrameSpacing(FrameSpacing{});
  targetPoints = kInitialPoints;
  measuredPoints = kInitialPoints;
  affineTransform = kIdentity;
  displayCorners = kUntransformedCorners;
  calibrationState = -1;
  measurementMode = 0;
  imageOffsetX = imageOffsetY = 0.0;
  adjustStep = 0.005;
}

// Closes both calibration logs and clears their flags, so a later open starts clean; before the
// test's scratch folder goes.
inline void ReleaseCalibrationLogs() {
  for (std::ofstream* log : {&coordinatesLog, &transformsLog}) {
    log->close();
    log->clear();
  }
}
