// The calibration procedure driven by the keys, the measurement mode, the calibration file
// "QLAffineTransform.txt" and the two calibration logs in "CalibrationLog/".
#pragma once

#include "calibration/AffineCalibration.h"

#include <chrono>
#include <fstream>
#include <string>

extern int calibrationState;   // -1 idle; 0..2 placing target k; 3..5 aligning with target k-3
extern int measurementMode;    // 1 while measuring (the m key); independent of the state
extern bool calibrationFromFile;  // the transform is the calibration file's (loaded or written by w)
extern double imageOffsetX;    // picture shift while aligning or measuring, display units
extern double imageOffsetY;
extern double adjustStep;      // display units per arrow press; the z key toggles it
// Opened at start-up, closed at exit; defined with the other globals for their build order.
extern std::ofstream coordinatesLog;  // "CalibrationLog/coordinates.log": points per calibration
extern std::ofstream transformsLog;   // "CalibrationLog/transforms.log": transform per calibration

extern const double measuredYCorrection[3];  // display units, added to measured y of point k
extern const double measurementScaleX;       // report units per display unit
extern const double measurementScaleY;

// A solved transform that TransformConcern finds suspect (singular, scaling beyond 3x, shearing
// beyond 10 degrees, mirroring) is not stored: the picture shows it (displayCorners follow it)
// while affineTransform keeps the previous one, until Enter keeps it or Esc (or C, m, R) discards
// it. Said on the console and in the run log.
extern bool calibrationHeld;
extern Matrix3 heldTransform;

// What the screen says for a while after a solve, a refusal or a check (the display's guide
// shows it until `until`); the console and the run log have the same words.
struct CalibrationNote {
  std::string text;      // lines separated by '\n'
  bool warning = false;  // drawn as a warning
  std::chrono::steady_clock::time_point until;
};
extern CalibrationNote calibrationNote;
constexpr std::chrono::seconds kCalibrationNoteTime{20};

// The check target (the K key), from idle: place the check target (arrows, Enter) where a known
// point of the phantom must show, then move a second cross onto where it shows in the picture
// (arrows, Enter); the distance between them is the calibration's error there, in window pixels
// and, through the inverse calibration and the frames' spacing, in mm. Esc cancels.
extern int checkState;                    // -1 none; 0 placing the check target; 1 moving the seen cross
extern double checkTargetX, checkTargetY;  // display units
extern double checkSeenX, checkSeenY;
void StartCheck();

// Keys: C starts placing the targets; Enter advances a step and ends a measurement;
// Esc cancels; m starts measuring; R resets to the identity; w saves the file.
void StartCalibration();
void CalibrationEnter();
void CalibrationEscape();
void StartMeasurement();
void ResetCalibration();
// Writes the transform to the calibration file; a failed write keeps the previous file and says
// "Calibration file QLAffineTransform.txt not written: <reason>".
void SaveCalibration();

// An arrow key's move by (dx, dy) display units (Right +x, Left -x, Up -y, Down +y, each by
// adjustStep): the picture offsets while measuring or aligning, target k while placing it.
// The check's crosses likewise; a held transform takes the key and does nothing with it.
// False only when idle and not measuring: then the key steps the scanner. Any other state
// takes the key and does nothing with it.
bool AdjustCalibration(double dx, double dy);

// Start-up: reads nine numbers into affineTransform and moves displayCorners by them. A
// missing file, one without nine finite numbers, one whose numbers move a corner beyond what
// the display can draw (single precision), or one whose transform is singular (a black screen)
// leaves the transform as it is, with a line that says so.
void LoadCalibration();
// Start-up: opens both logs for appending; the folder "CalibrationLog" must exist.
void OpenCalibrationLogs();
// Appends the points and the transform of a completed calibration to the logs.
void LogCalibration();
// Exit: ends each log's records of this run with "-----" and closes it.
void CloseCalibrationLogs();
