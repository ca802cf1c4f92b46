// PLACEHOLDER: replaced by the solver.
#include "calibration/AffineCalibration.h"
Matrix3 targetPoints, measuredPoints, affineTransform; const Matrix3 defaultAffineTransform{};
Matrix3x4 displayCorners; const Matrix3x4 defaultCorners{};
double Determinant(const Matrix3&) { return 0; } Matrix3 InvertMatrix3(const Matrix3& m) { return m; }
Matrix3 MultiplyMatrix3(const Matrix3& l, const Matrix3&) { return l; }
Matrix3x4 MultiplyMatrix3x4(const Matrix3&, const Matrix3x4& r) { return r; } void MultiplyMatrix3x4(const Matrix3&, Matrix3x4*) {}
void PrintMatrix(const Matrix3&, int, int) {} void PrintMatrix(const Matrix3x4&, int, int) {}
void WriteMatrix(const Matrix3&, int, int, std::ostream&) {} void WriteMatrix(const Matrix3x4&, int, int, std::ostream&) {}
bool SolveAffineTransform() { return false; } void ApplyAffineTransform() {}
