// The calibration matrices and the 3 x 3 arithmetic that solves a transform from three point
// pairs and places the frame quad's corners with it. All positions are in display units.
#include "calibration/AffineCalibration.h"

#include <iostream>

namespace {

// Entries of a solved transform this close to zero are rounding noise of the inverse and
// products; storing them as exact zeros keeps the saved file and the logs readable.
const double kZeroTolerance = 1e-13;

}  // namespace

// Targets and measured points start as a row of three points 0.1 apart through the centre.
Matrix3 targetPoints = {{{0.0, 0.0, 0.0}, {0.1, 0.0, -0.1}, {1.0, 1.0, 1.0}}};
Matrix3 measuredPoints = {{{0.0, 0.0, 0.0}, {0.1, 0.0, -0.1}, {1.0, 1.0, 1.0}}};
Matrix3 affineTransform = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
const Matrix3 defaultAffineTransform = {{{1.0, 0.0, 0.0}, {0.0, 1.0, 0.0}, {0.0, 0.0, 1.0}}};
// Corners 0..3: (-1, -1), (-1, 1), (1, 1), (1, -1).
Matrix3x4 displayCorners = {{{-1.0, -1.0, 1.0, 1.0}, {-1.0, 1.0, 1.0, -1.0}, {1.0, 1.0, 1.0, 1.0}}};
const Matrix3x4 defaultCorners = {
    {{-1.0, -1.0, 1.0, 1.0}, {-1.0, 1.0, 1.0, -1.0}, {1.0, 1.0, 1.0, 1.0}}};

double Determinant(const Matrix3& m) {
  return (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * m[0][0] -
         (m[0][1] * m[2][2] - m[0][2] * m[2][1]) * m[1][0] +
         (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * m[2][0];
}

Matrix3 InvertMatrix3(const Matrix3& m) {
  const double t = 1.0 / Determinant(m);
  Matrix3 inverse;
  inverse[0][0] = t * (m[1][1] * m[2][2] - m[2][1] * m[1][2]);
  inverse[0][1] = -t * (m[0][1] * m[2][2] - m[2][1] * m[0][2]);
  inverse[0][2] = t * (m[0][1] * m[1][2] - m[0][2] * m[1][1]);
  inverse[1][0] = -t * (m[1][0] * m[2][2] - m[2][0] * m[1][2]);
  inverse[1][1] = t * (m[0][0] * m[2][2] - m[0][2] * m[2][0]);
  inverse[1][2] = -t * (m[0][0] * m[1][2] - m[0][2] * m[1][0]);
  inverse[2][0] = t * (m[2][1] * m[1][0] - m[2][0] * m[1][1]);
  inverse[2][1] = -t * (m[2][1] * m[0][0] - m[0][1] * m[2][0]);
  inverse[2][2] = t * (m[1][1] * m[0][0] - m[0][1] * m[1][0]);
  return inverse;
}

Matrix3 MultiplyMatrix3(const Matrix3& left, const Matrix3& right) {
  Matrix3 product = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) product[i][j] += left[i][k] * right[k][j];
  return product;
}

Matrix3x4 MultiplyMatrix3x4(const Matrix3& left, const Matrix3x4& right) {
  Matrix3x4 product = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j)
      for (int k = 0; k < 3; ++k) product[i][j] += left[i][k] * right[k][j];
  return product;
}

void MultiplyMatrix3x4(const Matrix3& left, Matrix3x4* right) {
  const Matrix3x4 product = MultiplyMatrix3x4(left, *right);
  *right = product;
}

namespace {

template <typename Matrix>
void PrintRows(const Matrix& matrix, int rows, int columns) {
  for (int i = 0; i < rows; ++i) {
    std::cout << "[ ";
    for (int j = 0; j < columns; ++j) std::cout << matrix[i][j] << " ";
    std::cout << "]" << std::endl;
  }
}

template <typename Matrix>
void WriteRows(const Matrix& matrix, int rows, int columns, std::ostream& stream) {
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) stream << matrix[i][j] << " ";
    stream << std::endl;
  }
  stream << std::endl;
}

}  // namespace

void PrintMatrix(const Matrix3& matrix, int rows, int columns) {
  PrintRows(matrix, rows, columns);
}
void PrintMatrix(const Matrix3x4& matrix, int rows, int columns) {
  PrintRows(matrix, rows, columns);
}

void WriteMatrix(const Matrix3& matrix, int rows, int columns, std::ostream& stream) {
  WriteRows(matrix, rows, columns, stream);
}
void WriteMatrix(const Matrix3x4& matrix, int rows, int columns, std::ostream& stream) {
  WriteRows(matrix, rows, columns, stream);
}

bool SolveCandidateTransform(Matrix3* solved) {
  if (Determinant(measuredPoints) == 0.0) {
    std::cout << "determinant is 0" << std::endl;
    return false;
  }
  // M maps each measured point onto its target (M x D = T); composed with the current
  // transform it gives the one under which the picture lines up with the targets.
  const Matrix3 toTargets = MultiplyMatrix3(targetPoints, InvertMatrix3(measuredPoints));
  *solved = MultiplyMatrix3(toTargets, affineTransform);
  for (auto& row : solved->m)
    for (double& entry : row)
      if (entry >= -kZeroTolerance && entry <= kZeroTolerance) entry = 0.0;
  return true;
}

void StoreAffineTransform(const Matrix3& transform) {
  affineTransform = transform;
  std::cout << "affine transform" << std::endl;
  PrintMatrix(affineTransform, 3, 3);
}

bool SolveAffineTransform() {
  Matrix3 solved;
  if (!SolveCandidateTransform(&solved)) return false;
  StoreAffineTransform(solved);
  return true;
}

void ApplyAffineTransform() { displayCorners = MultiplyMatrix3x4(affineTransform, defaultCorners); }
