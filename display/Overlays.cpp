// PLACEHOLDER: replaced by the overlays.
#include "display/Overlays.h"
const float targetArmLength = 0.07f;
int PixelIndex(int, int) { return 0; } int RowFromWindowX(int) { return 0; } int ColumnFromWindowY(int) { return 0; }
void PaintPlus(int, int, int, int, int, int) {} void PaintDisc(int, int, int, int, int, int) {}
void RefineVesselMark() {} void DrawTargets() {}
