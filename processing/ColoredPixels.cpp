// PLACEHOLDER: replaced by the loader.
#include "processing/ColoredPixels.h"
int coloredPixelTable[kColoredPixelZones][kColoredPixelEntries][2];
int coloredPixelLastIndex[kColoredPixelZones] = {-1, -1, -1, -1, -1, -1};
void LoadColoredPixels() {}
