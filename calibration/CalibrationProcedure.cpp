// The key-driven calibration: placing three targets, aligning the picture with each, solving
// and applying the transform; the measurement mode; the calibration file and the two logs.
#include "base/OperatorLine.h"
#include "calibration/CalibrationProcedure.h"
#include "calibration/CalibrationCheck.h"
#include "calibration/Caliper.h"
#include "base/FrameSpacing.h"
#include "base/RunLog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

std::ofstream coordinatesLog;
std::ofstream transformsLog;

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
bool calibrationHeld = false;
Matrix3 heldTransform = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
CalibrationNote calibrationNote;
int checkState = -1;
double checkTargetX = 0.0, checkTargetY = 0.0;
double checkSeenX = 0.0, checkSeenY = 0.0;
bool calibrationFromFile = false;
double imageOffsetX = 0.0;
double imageOffsetY = 0.0;
double adjustStep = 0.005;

// Display units; added to the measured y of point 0, 1, 2.
const double measuredYCorrection[3] = {0.009590909090909091, 0.008136363636363636,
                                       0.009227272727272728};
// Display units to the report's scaled units.
const double measurementScaleX = 16.615;
const double measurementScaleY = 21.648;

namespace {

// The picture's shift in buffer pixels through the quad's edges (columns along corners 1 to 2,
// rows along 1 to 0), then in mm by the frames' spacing; nothing when that is unknown.
void ReportMeasurementInMm() {
  const FrameSpacing spacing = LastFrameSpacing();
  if (!spacing.Known()) return;
  const double ax = (displayCorners[0][2] - displayCorners[0][1]) / 512, ay = (displayCorners[1][2] - displayCorners[1][1]) / 512;
  const double bx = (displayCorners[0][0] - displayCorners[0][1]) / 1024, by = (displayCorners[1][0] - displayCorners[1][1]) / 1024;
  const double determinant = ax * by - ay * bx;
  if (determinant == 0.0) return;
  const double columns = (imageOffsetX * by - imageOffsetY * bx) / determinant;
  const double rows = (ax * imageOffsetY - ay * imageOffsetX) / determinant;
  const double across = columns * spacing.x, deep = rows * spacing.y;
  char line[160];
  snprintf(line, sizeof line, "measurement in mm: %.2f across, %.2f in depth, %.2f in all", across, deep,
           std::hypot(across, deep));
  OperatorSay(line);
}


void Note(const std::string& text, bool warning) {
  calibrationNote.text = text;
  calibrationNote.warning = warning;
  calibrationNote.until = std::chrono::steady_clock::now() + kCalibrationNoteTime;
}

void ClearNote() { calibrationNote.until = std::chrono::steady_clock::time_point(); }

std::string ResidualText(const double residuals[3]) {
  char text[96];
  snprintf(text, sizeof text, "residual at targets 1, 2, 3: %.1f, %.1f, %.1f px", residuals[0], residuals[1],
           residuals[2]);
  return text;
}

// The held transform goes; the picture returns to the one kept.
void DiscardHeldTransform() {
  if (!calibrationHeld) return;
  calibrationHeld = false;
  ApplyAffineTransform();
  ClearNote();
  OperatorTell("Calibration discarded: the transform stays as it was");
}

void KeepHeldTransform() {
  calibrationHeld = false;
  const std::string concern = TransformConcern(FiguresOf(heldTransform, calibrationWindowWidth, calibrationWindowHeight));
  StoreAffineTransform(heldTransform);
  calibrationFromFile = false;
  ApplyAffineTransform();
  LogCalibration();
  OperatorTell("Calibration kept after a second Enter, although " + concern);
  Note("Calibration kept, although " + concern + ".\nw saves it, R resets to the identity, K checks it at a fourth point.",
       true);
}

// The third alignment's Enter: solve, then store and apply the transform, or hold a suspect one
// for a second Enter.
void FinishCalibration() {
  const int width = calibrationWindowWidth, height = calibrationWindowHeight;
  Matrix3 solved;
  if (!SolveCandidateTransform(&solved)) {
    // A singular set keeps the old transform; the log records it.
    calibrationFromFile = false;
    ApplyAffineTransform();
    calibrationState = kIdle;
    LogCalibration();
    const std::string why =
        "Calibration not solved: the three measured points lie on one line; the transform stays as it was";
    OperatorTell(why);
    Note(why + ".\nPlace the three targets apart, not in a row, and align again (C).", true);
    return;
  }
  double residuals[3];
  TargetResiduals(targetPoints, measuredPoints, width, height, residuals);
  const TransformFigures figures = FiguresOf(solved, width, height);
  const std::string concern = TransformConcern(figures);
  // On the screen each figure starts a line of its own.
  auto capitalised = [](std::string line) {
    line[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(line[0])));
    return line;
  };
  const std::string numbers = capitalised(ResidualText(residuals)) + "\n" + capitalised(FiguresText(figures));
  if (concern.empty()) {
    StoreAffineTransform(solved);
    calibrationFromFile = false;
    ApplyAffineTransform();
    calibrationState = kIdle;  // through the solved state 6, which nothing observes
    LogCalibration();
    OperatorTell("Calibration applied: " + ResidualText(residuals) + "; " + FiguresText(figures));
    Note("Calibration applied. w saves it, R resets to the identity, K checks it at a fourth point.\n" + numbers,
         false);
    return;
  }
  // Shown, not stored: the picture takes it while the kept transform stays in affineTransform.
  calibrationHeld = true;
  heldTransform = solved;
  displayCorners = MultiplyMatrix3x4(solved, defaultCorners);
  calibrationState = kIdle;
  OperatorTell("Calibration held: " + concern + "; " + ResidualText(residuals) + "; " + FiguresText(figures));
  OperatorTell("Calibration held: Enter keeps it, Esc discards it (the previous transform stays)");
  Note("New calibration NOT kept yet: " + concern + ".\n" + numbers +
           "\nThe picture shows it now. Enter: keep it anyway. Esc: discard it (the previous transform stays).",
       true);
}

// The check's second Enter: the distance between the target and where the point shows.
void FinishCheck() {
  const int width = calibrationWindowWidth, height = calibrationWindowHeight;
  double tx, ty, sx, sy;
  WindowPointOfDisplay(checkTargetX, checkTargetY, width, height, &tx, &ty);
  WindowPointOfDisplay(checkSeenX, checkSeenY, width, height, &sx, &sy);
  char line[224];
  const int written = snprintf(line, sizeof line, "Calibration check: the point shows %.1f px from its target on the screen",
                               std::hypot(sx - tx, sy - ty));
  std::string text(line, written > 0 ? static_cast<size_t>(written) : 0);
  const FrameSpacing spacing = LastFrameSpacing();
  double targetRow, targetColumn, seenRow, seenColumn;
  if (!spacing.Known()) {
    text += " (no mm: the frames carry no spacing)";
  } else if (BufferPointOfWindow(tx, ty, width, height, displayCorners, &targetRow, &targetColumn) &&
             BufferPointOfWindow(sx, sy, width, height, displayCorners, &seenRow, &seenColumn)) {
    // Rounding noise of the two mappings must not read as "-0.00".
    auto rounded = [](double mm) { return std::fabs(mm) < 0.005 ? 0.0 : mm; };
    const double across = rounded((seenColumn - targetColumn) * spacing.x), deep = rounded((seenRow - targetRow) * spacing.y);
    snprintf(line, sizeof line, ", %.2f mm (%.2f across, %.2f in depth)", std::hypot(across, deep), across, deep);
    text += line;
  }
  checkState = -1;
  OperatorTell(text);
  Note(text + ".\nK checks another point.", false);
}

}  // namespace

void StartCalibration() {
  DiscardHeldTransform();
  checkState = -1;
  EndCaliper();
  ClearNote();
  calibrationState = 0;
}

void StartCheck() {
  if (calibrationHeld) {
    OperatorTell("Check not started: Enter keeps or Esc discards the new calibration first");
    return;
  }
  if (calibrationState != kIdle || measurementMode) {
    OperatorTell("Check not started: finish the calibration or measurement first (Enter, or Esc)");
    return;
  }
  EndCaliper();
  ClearNote();
  checkState = 0;
}

void CalibrationEnter() {
  if (calibrationHeld) {
    KeepHeldTransform();
    return;
  }
  if (checkState == 0) {
    checkSeenX = checkTargetX;
    checkSeenY = checkTargetY;
    checkState = 1;
    return;
  }
  if (checkState == 1) {
    FinishCheck();
    return;
  }
  const int state = calibrationState;
  if (state >= 0 && state < kFirstAligning) {
    calibrationState = state + 1;
  } else if (state == kFirstAligning || state == kFirstAligning + 1) {
    MeasurePoint(state - kFirstAligning);
    calibrationState = state + 1;
  } else if (state == kFirstAligning + 2) {
    MeasurePoint(2);
    FinishCalibration();
  }

  if (measurementMode) {
    std::cout << "measurement offsets (x,y):\t" << imageOffsetX * measurementScaleX << ", \t"
              << imageOffsetY * measurementScaleY << std::endl;
    ReportMeasurementInMm();
    measurementMode = 0;
    ClearOffsets();
  }
}

void CalibrationEscape() {
  DiscardHeldTransform();
  checkState = -1;
  EndCaliper();
  if (calibrationState != kIdle) calibrationState = kIdle;
  // Offsets left by an aligning step stay; they show again at the next alignment.
  if (measurementMode) {
    measurementMode = 0;
    ClearOffsets();
  }
}

void StartMeasurement() {
  DiscardHeldTransform();
  checkState = -1;
  EndCaliper();
  measurementMode = 1;
}

bool AdjustCalibration(double dx, double dy) {
  if (calibrationHeld) return true;
  if (checkState == 0 || checkState == 1) {
    (checkState == 0 ? checkTargetX : checkSeenX) += dx;
    (checkState == 0 ? checkTargetY : checkSeenY) += dy;
    return true;
  }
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
  DiscardHeldTransform();
  affineTransform = defaultAffineTransform;
  calibrationFromFile = false;
  displayCorners = defaultCorners;
  ApplyAffineTransform();
}

// The file is written under a temporary name and renamed over the old one only when whole, so
// a failed write (a full disk) keeps the previous calibration.
void SaveCalibration() {
  if (calibrationHeld) {
    std::cout << "Calibration file " << kCalibrationFileName
              << " not written: the new transform waits for Enter (keep) or Esc (discard)" << std::endl;
    return;
  }
  struct stat info;
  const bool exists = stat(kCalibrationFileName, &info) == 0;
  const int existing = exists ? open(kCalibrationFileName, O_WRONLY | O_CLOEXEC) : -1;
  const std::string temporary = std::string(kCalibrationFileName) + "." + std::to_string(getpid()) + ".partial";
  const int file = (!exists || existing >= 0) ? open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666) : -1;
  if (existing >= 0) close(existing);
  if (file < 0) {
    std::cout << "Unable to open file for writing" << std::endl;
    return;
  }
  std::ostringstream text;
  WriteMatrix(affineTransform, 3, 3, text);
  const std::string bytes = text.str();
  int error = 0;
  for (size_t done = 0; done < bytes.size() && error == 0;) {
    const ssize_t written = write(file, bytes.data() + done, bytes.size() - done);
    if (written > 0) done += static_cast<size_t>(written);
    else if (written == 0) error = EIO;
    else if (errno != EINTR) error = errno;
  }
  if (error == 0 && fsync(file) != 0) error = errno;
  if (close(file) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), kCalibrationFileName) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    std::cout << "Calibration file " << kCalibrationFileName << " not written: " << strerror(error) << std::endl;
    return;
  }
  calibrationFromFile = true;
  OperatorSay("calibration file written");
  if (runLog) runLog->WriteLine(false, "calibration saved: %s", kCalibrationFileName);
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
  // Finite entries can still be too large to use: 1e308 puts the corners at infinity, and
  // corners beyond the single precision that the display draws in cannot be shown.
  const Matrix3x4 corners = MultiplyMatrix3x4(loaded, displayCorners);
  for (const auto& row : corners.m) {
    for (double corner : row) {
      if (!(std::fabs(corner) <= FLT_MAX)) {
        std::cout << "Calibration file " << kCalibrationFileName
                  << " rejected: it needs nine finite numbers" << std::endl;
        return;
      }
    }
  }
  if (FiguresOf(loaded, calibrationWindowWidth, calibrationWindowHeight).singular) {
    std::cout << "Calibration file " << kCalibrationFileName
              << " rejected: its transform is singular (the picture would collapse to a line or a point); the identity is used"
              << std::endl;
    return;
  }
  affineTransform = loaded;
  displayCorners = corners;
  calibrationFromFile = true;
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
