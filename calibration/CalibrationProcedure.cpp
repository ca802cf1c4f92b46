// The key-driven calibration: placing three targets, aligning the picture with each, solving
// and applying the transform; the measurement mode; the calibration file and the two logs.
#include "calibration/CalibrationProcedure.h"

#include <cmath>
#include <iostream>
#include <sstream>
#include <string>

namespace {

const char kCalibrationFileName[] = "QLAffineTransform.txt";
const char kCoordinatesLogName[] = "CalibrationLog/coordinates.log";
const char kTransformsLogName[] = "CalibrationLog/transforms.log";

// States of calibrationState besides the target numbers 0..5.
const int kIdle = -1;
const int kFirstAligning = 3;  // 3, 4, 5: aligning with target 0, 1, 2
const int kSolved = 6;         // only passed through on the way back to kIdle

void ClearOffsets() {
  imageOffsetX = 0.0;
  imageOffsetY = 0.0;
}

bool Aligning() { return calibrationState >= kFirstAligning && calibrationState < kSolved; }

// Point k is measured as target k less the picture's shift, with a fixed y correction.
void MeasurePoint(int k) {
  measuredPoints[0][k] = targetPoints[0][k] - imageOffsetX;
  measuredPoints[1][k] = targetPoints[1][k] - imageOffsetY + measuredYCorrection[k];
  ClearOffsets();
}

// The next white-space-separated word as a number, only when the whole word is one and it is
// finite ("1x", "nan", "inf" and "1e999" are not).
bool ReadFiniteNumber(std::istream& in, double* value) {
  std::string word;
  if (!(in >> word)) return false;
  std::istringstream number(word);
  return number >> *value && number.peek() == std::char_traits<char>::eof() &&
         std::isfinite(*value);
}

}  // namespace

int calibrationState = kIdle;
int measurementMode = 0;
double imageOffsetX = 0.0;
double imageOffsetY = 0.0;
double adjustStep = 0.005;

// Display units; added to the measured y of point 0, 1, 2.
const double measuredYCorrection[3] = {0.009590909090909091, 0.008136363636363636,
                                       0.009227272727272728};
// Display units to the report's scaled units.
const double measurementScaleX = 16.615;
const double measurementScaleY = 21.648;

void StartCalibration() { calibrationState = 0; }

void CalibrationEnter() {
  const int state = calibrationState;
  if (state >= 0 && state < kFirstAligning) {
    calibrationState = state + 1;
  } else if (state == kFirstAligning || state == kFirstAligning + 1) {
    MeasurePoint(state - kFirstAligning);
    calibrationState = state + 1;
  } else if (state == kFirstAligning + 2) {
    MeasurePoint(2);
    SolveAffineTransform();  // a singular set keeps the old transform; the log records it
    ApplyAffineTransform();
    calibrationState = kIdle;  // through the solved state 6, which nothing observes
    LogCalibration();
  }

  if (measurementMode) {
    std::cout << "measurement offsets (x,y):\t" << imageOffsetX * measurementScaleX << ", \t"
              << imageOffsetY * measurementScaleY << std::endl;
    measurementMode = 0;
    ClearOffsets();
  }
}

void CalibrationEscape() {
  if (calibrationState != kIdle) calibrationState = kIdle;
  // Offsets left by an aligning step stay; they show again at the next alignment.
  if (measurementMode) {
    measurementMode = 0;
    ClearOffsets();
  }
}

void StartMeasurement() { measurementMode = 1; }

bool AdjustCalibration(double dx, double dy) {
  if (measurementMode || Aligning()) {
    imageOffsetX += dx;
    imageOffsetY += dy;
    return true;
  }
  if (calibrationState >= 0 && calibrationState < kFirstAligning) {
    targetPoints[0][calibrationState] += dx;
    targetPoints[1][calibrationState] += dy;
    return true;
  }
  // Idle: the key steps the scanner. Any other state swallows the key.
  return calibrationState != kIdle;
}

void ResetCalibration() {
  affineTransform = defaultAffineTransform;
  displayCorners = defaultCorners;
  ApplyAffineTransform();
}

void SaveCalibration() {
  std::ofstream file(kCalibrationFileName, std::ios::out | std::ios::trunc);
  if (!file.is_open()) {
    std::cout << "Unable to open file for writing" << std::endl;
    return;
  }
  WriteMatrix(affineTransform, 3, 3, file);
  file.close();
  std::cout << "calibration file written" << std::endl;
}

void LoadCalibration() {
  std::ifstream file(kCalibrationFileName);
  if (!file.is_open()) {
    std::cout << "No calibration file found" << std::endl;
    return;
  }
  // All nine or nothing: a partly read or non-finite transform would throw the picture off
  // the screen, so such a file leaves the current transform in place.
  Matrix3 loaded;
  for (auto& row : loaded.m) {
    for (double& entry : row) {
      if (!ReadFiniteNumber(file, &entry)) {
        std::cout << "Calibration file " << kCalibrationFileName
                  << " rejected: it needs nine finite numbers" << std::endl;
        return;
      }
    }
  }
  file.close();
  affineTransform = loaded;
  MultiplyMatrix3x4(affineTransform, &displayCorners);
}

void OpenCalibrationLogs() {
  coordinatesLog.open(kCoordinatesLogName, std::ios::out | std::ios::app);
  if (!coordinatesLog.is_open())
    std::cout << "Unable to open coordinates.log file for writing" << std::endl;
  transformsLog.open(kTransformsLogName, std::ios::out | std::ios::app);
  if (!transformsLog.is_open())
    std::cout << "Unable to open transforms.log file for writing" << std::endl;
}

void LogCalibration() {
  coordinatesLog << std::endl;
  for (int k = 0; k < 3; ++k)
    coordinatesLog << measuredPoints[0][k] << " " << measuredPoints[1][k] << " ";
  coordinatesLog << std::endl;
  for (int k = 0; k < 3; ++k)
    coordinatesLog << targetPoints[0][k] << " " << targetPoints[1][k] << " ";
  coordinatesLog << std::endl;

  WriteMatrix(affineTransform, 3, 3, transformsLog);
  transformsLog << std::endl;
}

void CloseCalibrationLogs() {
  coordinatesLog << "-----" << std::endl;
  coordinatesLog.close();
  transformsLog << "-----" << std::endl;
  transformsLog.close();
}
