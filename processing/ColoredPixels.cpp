// The reference-pixel tables: per focus zone up to 201 (row, column) pairs, read once at
// start-up from coloredPixels0.txt .. coloredPixels5.txt in the working directory.
#include "processing/ColoredPixels.h"

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

int coloredPixelTable[kColoredPixelZones][kColoredPixelEntries][2];
int coloredPixelLastIndex[kColoredPixelZones] = {-1, -1, -1, -1, -1, -1};

void LoadColoredPixels() {
  std::memset(coloredPixelTable, 0, sizeof coloredPixelTable);
  for (int& last : coloredPixelLastIndex) last = -1;

  for (int zone = 0; zone < kColoredPixelZones; ++zone) {
    const std::string name = "coloredPixels" + std::to_string(zone) + ".txt";
    std::ifstream file(name);
    if (!file.is_open()) {
      // Later zones stay empty too: their files are not tried.
      std::cout << "Unable to open file for loading colored pixels" << std::endl;
      return;
    }
    // Reading stops at the end, at the first item that is not a number, or at a pair that
    // lacks its column; the pairs read before it stay.
    int count = 0;
    int row = 0;
    int column = 0;
    while (count < kColoredPixelsPerFile && file >> row >> column) {
      coloredPixelTable[zone][count][0] = row;
      coloredPixelTable[zone][count][1] = column;
      ++count;
    }
    coloredPixelLastIndex[zone] = count - 1;
    file.close();
    std::cout << name << " with " << count << " pixels loaded" << std::endl;
  }
}
