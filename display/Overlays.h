// Painters into the display buffer, the window-to-buffer mapping and the target crosses.
// Buffer coordinates are (row 0..1023, column 0..511); colours are one int per channel, of
// which the low byte is stored.
#pragma once

extern const float targetArmLength;  // half-length of a target cross arm, display units

// row * 512 + column, each clamped into the buffer.
int PixelIndex(int row, int column);
// What the window-to-buffer mapping gives where no pixel is under the pointer.
const int kNoPixel = -2147483647 - 1;
// Mapped coordinates stay within -kCoordinateBound..kCoordinateBound, far outside the buffer,
// so that distances and painting around them stay within int arithmetic.
const int kCoordinateBound = 1 << 20;
// The buffer row and column shown under a window point (GLUT coordinates, y downward), through
// the current corners and the window size of the last reshape. A point outside the quad gives
// a row outside 0..1024 or a column outside 0..512, bounded as above. A quad collapsed to a
// line (or a window of no size) has no pixel under the pointer: kNoPixel.
int RowFromWindowX(int x);
int ColumnFromWindowY(int y);
// A plus of 2 * halfLength + 1 pixels along each axis; 0 paints one pixel.
void PaintPlus(int row, int column, int halfLength, int red, int green, int blue);
// Every pixel within radius of the centre; radius 5 paints 81 pixels. Radii beyond
// kCoordinateBound paint as kCoordinateBound.
void PaintDisc(int row, int column, int radius, int red, int green, int blue);
// Moves the vessel mark to the centre of the nearest gray pixels around it, painting the
// pixels found (255, 0, 255).
void RefineVesselMark();
// Three red crosses at targetPoints; needs the display's rotated modelview, texturing off.
void DrawTargets();
