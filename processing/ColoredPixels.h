// Reference-pixel tables, one per focus zone, read once at start from coloredPixels<z>.txt.
#pragma once

const int kColoredPixelZones = 6;
const int kColoredPixelEntries = 255;
const int kColoredPixelsPerFile = 201;

// Per zone, (row, column) display-buffer pairs; entries 0..coloredPixelLastIndex[z] are valid.
extern int coloredPixelTable[kColoredPixelZones][kColoredPixelEntries][2];
extern int coloredPixelLastIndex[kColoredPixelZones];  // -1: zone empty

void LoadColoredPixels();
