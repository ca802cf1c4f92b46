// Loading the reference-pixel tables: pair limits, malformed content, and a missing file that
// ends the loading. Each test reads its files in a scratch folder.
#include "processing/ColoredPixels.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<int, int>>;

// The temporary stream is closed at the end of the statement, so the text is on disk before
// LoadColoredPixels opens the file.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string Name(int zone) { return "coloredPixels" + std::to_string(zone) + ".txt"; }

// coloredPixelLastIndex holds the last index in use, not a count, so the loop includes it: 200
// gives 201 pairs, and -1 gives an empty list.
Pairs Zone(int zone) {
  Pairs pairs;
  for (int i = 0; i <= coloredPixelLastIndex[zone]; ++i)
    pairs.push_back({coloredPixelTable[zone][i][0], coloredPixelTable[zone][i][1]});
  return pairs;
}

std::string Loaded(int zone, int count) {
  return "coloredPixels" + std::to_string(zone) + ".txt with " + std::to_string(count) +
         " pixels loaded\n";
}
// The message names no zone. The tests compare the whole console text, so its place after the
// Loaded lines shows which file was missing.
const char kMissing[] = "Unable to open file for loading colored pixels\n";

class ColoredPixelsTest : public ::testing::Test {
 protected:
  ScratchFolder folder;
};

TEST_F(ColoredPixelsTest, FileContentToStoredPairs) {
  struct Case {
    const char* name;
    std::string text;
    Pairs pairs;
  };
  // A pair is kept only when both numbers were read: in "1 2\n3 x4\n6 7\n" the 3 is dropped with
  // its bad column, and 6 7 is not reached.
  const Case cases[] = {
      {"empty", "", {}},
      {"pairs in file order", "10 20\n-3 700\n1023 0\n", {{10, 20}, {-3, 700}, {1023, 0}}},
      {"last line without line end", "10 20\n-3 700", {{10, 20}, {-3, 700}}},
      {"any white space separates", "  10\t20 -3\n\n700 ", {{10, 20}, {-3, 700}}},
      {"a word ends the reading", "1 2\n3 4\nfoo 5\n6 7\n", {{1, 2}, {3, 4}}},
      {"a column that is not a number", "1 2\n3 x4\n6 7\n", {{1, 2}}},
      {"a pair without its column", "1 2\n3\n", {{1, 2}}},
      {"a number too large for an int", "1 2\n99999999999 4\n", {{1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only zone 0 gets a file, so each load stops at zone 1 and the expected text ends with
    // kMissing. The cases share one global table, so a shorter case also shows that pairs of the
    // case before it no longer count.
    WriteFile(Name(0), c.text);
    ConsoleCapture console;
    LoadColoredPixels();
    EXPECT_EQ(Zone(0), c.pairs);
    EXPECT_EQ(console.Text(), Loaded(0, static_cast<int>(c.pairs.size())) + kMissing);
  }
}

TEST_F(ColoredPixelsTest, AtMost201PairsAreRead) {
  std::string text;
  Pairs first201;
  for (int i = 0; i < 300; ++i) {
    text += std::to_string(i) + " " + std::to_string(1000 - i) + "\n";
    if (i < 201) first201.push_back({i, 1000 - i});
  }
  // Each zone needs a file, even an empty one, or the loading would end before zone 4.
  for (int zone = 0; zone < kColoredPixelZones; ++zone)
    WriteFile(Name(zone), zone == 4 ? text : "");
  ConsoleCapture console;
  LoadColoredPixels();
  EXPECT_EQ(Zone(4), first201);
  EXPECT_EQ(coloredPixelLastIndex[4], 200);
  EXPECT_EQ(console.Text(), Loaded(0, 0) + Loaded(1, 0) + Loaded(2, 0) + Loaded(3, 0) +
                                Loaded(4, 201) + Loaded(5, 0));
}

TEST_F(ColoredPixelsTest, MissingFileEndsTheLoading) {
  WriteFile(Name(0), "1 1\n");
  WriteFile(Name(1), "2 2\n3 3\n");
  WriteFile(Name(2), "");
  // Files after the missing one would fill zones 4 and 5 if they were read.
  WriteFile(Name(4), "4 4\n");
  WriteFile(Name(5), "5 5\n");
  ConsoleCapture console;
  LoadColoredPixels();
  EXPECT_EQ(Zone(0), (Pairs{{1, 1}}));
  EXPECT_EQ(Zone(1), (Pairs{{2, 2}, {3, 3}}));
  // Zone 2 is -1 because its file is empty; zones 3 to 5 are -1 because the loading ended at zone
  // 3, which has no file.
  for (int zone = 2; zone < kColoredPixelZones; ++zone)
    EXPECT_EQ(coloredPixelLastIndex[zone], -1) << "zone " << zone;
  EXPECT_EQ(console.Text(), Loaded(0, 1) + Loaded(1, 2) + Loaded(2, 0) + kMissing);
}

}  // namespace
