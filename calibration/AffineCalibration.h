// The display calibration: an affine transform, in display units, that places the frame quad's
// four corners; solved from three targets and the three points measured for them.
// Point sets hold x in row 0, y in row 1 and ones in row 2, one point per column.
#pragma once

#include <ostream>

struct Matrix3 {
  double m[3][3];
  double* operator[](int row) { return m[row]; }
  const double* operator[](int row) const { return m[row]; }
};

struct Matrix3x4 {
  double m[3][4];
  double* operator[](int row) { return m[row]; }
  const double* operator[](int row) const { return m[row]; }
};

extern Matrix3 targetPoints;            // the three targets T, display units
extern Matrix3 measuredPoints;          // the three measured points D, display units
extern Matrix3 affineTransform;         // the current transform A
extern const Matrix3 defaultAffineTransform;  // the identity
extern Matrix3x4 displayCorners;        // the quad's corners 0..3 as drawn
extern const Matrix3x4 defaultCorners;  // the untransformed corners

double Determinant(const Matrix3& matrix);
// The inverse; the caller has made sure the determinant is not 0.
Matrix3 InvertMatrix3(const Matrix3& matrix);
Matrix3 MultiplyMatrix3(const Matrix3& left, const Matrix3& right);
Matrix3x4 MultiplyMatrix3x4(const Matrix3& left, const Matrix3x4& right);
// In place: right = left x right.
void MultiplyMatrix3x4(const Matrix3& left, Matrix3x4* right);

// "[ a b c ]" per row to the console; numbers in the stream's default format.
void PrintMatrix(const Matrix3& matrix, int rows, int columns);
void PrintMatrix(const Matrix3x4& matrix, int rows, int columns);
// "a b c " per row, then an empty line.
void WriteMatrix(const Matrix3& matrix, int rows, int columns, std::ostream& stream);
void WriteMatrix(const Matrix3x4& matrix, int rows, int columns, std::ostream& stream);

// The transform SolveAffineTransform would store, into solved, without storing it; false, with
// "determinant is 0", when the measured points are singular.
bool SolveCandidateTransform(Matrix3* solved);
// affineTransform = transform, then "affine transform" and the matrix on the console.
void StoreAffineTransform(const Matrix3& transform);
// Composes the transform that maps the measured points onto the targets with the current one.
// False, with "determinant is 0", when the measured points are singular.
bool SolveAffineTransform();
// displayCorners = affineTransform x defaultCorners.
void ApplyAffineTransform();
