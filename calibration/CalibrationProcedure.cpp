// PLACEHOLDER: replaced by the procedure.
#include "calibration/CalibrationProcedure.h"
int calibrationState = -1; int measurementMode = 0; double imageOffsetX = 0, imageOffsetY = 0, adjustStep = 0.005;
const double measuredYCorrection[3] = {0, 0, 0}; const double measurementScaleX = 16.615; const double measurementScaleY = 21.648;
void StartCalibration() {} void CalibrationEnter() {} void CalibrationEscape() {} void StartMeasurement() {}
void ResetCalibration() {} void SaveCalibration() {} bool AdjustCalibration(double, double) { return false; }
void LoadCalibration() {} void OpenCalibrationLogs() {} void LogCalibration() {} void CloseCalibrationLogs() {}
