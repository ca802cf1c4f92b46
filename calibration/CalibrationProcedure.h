// The calibration procedure driven by the keys, the measurement mode, the calibration file
// "QLAffineTransform.txt" and the two calibration logs in "CalibrationLog/".
#pragma once

#include "calibration/AffineCalibration.h"

#include <fstream>

extern int calibrationState;   // -1 idle; 0..2 placing target k; 3..5 aligning with target k-3
extern int measurementMode;    // 1 while measuring
extern double imageOffsetX;    // picture shift while aligning or measuring, display units
extern double imageOffsetY;
extern double adjustStep;      // display units per arrow press
extern std::ofstream coordinatesLog;
extern std::ofstream transformsLog;

extern const double measuredYCorrection[3];
extern const double measurementScaleX;
extern const double measurementScaleY;

// Keys: C starts placing the targets; Enter advances a step and ends a measurement;
// Esc cancels; m starts measuring; R resets to the identity; w saves the file.
void StartCalibration();
void CalibrationEnter();
void CalibrationEscape();
void StartMeasurement();
void ResetCalibration();
void SaveCalibration();

// An arrow key's move of a target or the picture by (dx, dy) display units, as the state
// demands. False when no calibration or measurement takes the key (it steps the scanner).
bool AdjustCalibration(double dx, double dy);

void LoadCalibration();
void OpenCalibrationLogs();
void LogCalibration();
void CloseCalibrationLogs();
