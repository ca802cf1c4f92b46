// Painters into the display buffer, the window-to-buffer mapping and the target crosses.
// Buffer coordinates are (row 0..1023, column 0..511).
#pragma once

extern const float targetArmLength;  // half-length of a target cross arm, display units

// row * 512 + column, each clamped into the buffer.
int PixelIndex(int row, int column);
int RowFromWindowX(int x);
int ColumnFromWindowY(int y);
void PaintPlus(int row, int column, int halfLength, int red, int green, int blue);
void PaintDisc(int row, int column, int radius, int red, int green, int blue);
// Moves the vessel mark to the centre of the nearest gray pixels around it.
void RefineVesselMark();
void DrawTargets();
