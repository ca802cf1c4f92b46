// The calibration procedure's states, the measurement report, the calibration file (save,
// load, rejected files) and the two calibration logs, each test in a scratch folder.
#include "calibration/AffineCalibration.h"
#include "calibration/CalibrationProcedure.h"
#include "support/CalibrationState.h"
#include "support/TestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Replaces whatever the file held. The temporary stream is closed at the end of the statement, so
// the text is on disk before the next call reads it.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// The names in the working folder.
std::vector<std::string> Listing() {
  std::vector<std::string> names;
  if (DIR* folder = opendir(".")) {
    // Skips the entries "." and ".." but keeps a hidden name such as ".tmp", so a leftover file
    // with a leading dot is still listed.
    while (const dirent* entry = readdir(folder))
      if (entry->d_name[0] != '.' || (entry->d_name[1] != '\0' && entry->d_name[1] != '.')) names.push_back(entry->d_name);
    closedir(folder);
  }
  // readdir gives no particular order; sorting lets the result be compared with a fixed list.
  std::sort(names.begin(), names.end());
  return names;
}

// Compares exactly, entry by entry, with no tolerance. The count comes from the array's own size,
// 9 for a Matrix3 and 12 for a Matrix3x4, so one template serves both. 0.0 and -0.0 count as
// equal, and a NaN equals nothing.
template <typename Matrix>
bool Equal(const Matrix& a, const Matrix& b) {
  return std::equal(&a.m[0][0], &a.m[0][0] + sizeof a.m / sizeof(double), &b.m[0][0]);
}

class CalibrationFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { RestoreCalibrationGlobals(); }
  // The logs are global and outlive a test, so they are released here, before the folder member is
  // destroyed.
  void TearDown() override { ReleaseCalibrationLogs(); }

  // Loads a calibration file holding text, from the start-up state; returns the console text.
  std::string LoadFileHolding(const char* text) {
    // Called again for each text, so that a transform loaded from the text before cannot pass for
    // the result of this one.
    SetUp();
    WriteFile("QLAffineTransform.txt", text);
    ConsoleCapture console;
    LoadCalibration();
    return console.Text();
  }

  ScratchFolder folder;
};

TEST_F(CalibrationFilesTest, KeysMoveThroughTheStates) {
  struct Case {
    const char* name;
    int state, mode;
    void (*action)();
    int expectedState, expectedMode;
    bool offsetsCleared;
  };
  // State -1 is idle, 0 to 2 place targets 1 to 3, and 3 to 5 align the picture with them.
  // Measuring is a separate flag that can be on in any state, which is why C leaves it on and m
  // leaves the state alone. Esc ends both, but clears the offsets only if measuring was on.
  const Case cases[] = {
      {"Enter while idle does nothing", -1, 0, CalibrationEnter, -1, 0, false},
      {"Enter places the next target", 1, 0, CalibrationEnter, 2, 0, false},
      {"Enter after the last target starts aligning", 2, 0, CalibrationEnter, 3, 0, false},
      {"C restarts a calibration", 4, 0, StartCalibration, 0, 0, false},
      {"C keeps measuring", -1, 1, StartCalibration, 0, 1, false},
      {"Esc while aligning keeps the offsets", 5, 0, CalibrationEscape, -1, 0, false},
      {"Esc ends a measurement and clears the offsets", 2, 1, CalibrationEscape, -1, 0, true},
      {"m starts measuring in any state", 1, 0, StartMeasurement, 1, 1, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SetUp();
    calibrationState = test.state;
    measurementMode = test.mode;
    // Nonzero offsets, so that a cleared offset can be told from one that was left alone.
    imageOffsetX = 0.015;
    imageOffsetY = -0.025;
    ConsoleCapture console;
    test.action();
    EXPECT_EQ(calibrationState, test.expectedState);
    EXPECT_EQ(measurementMode, test.expectedMode);
    EXPECT_EQ(imageOffsetX, test.offsetsCleared ? 0.0 : 0.015);
    EXPECT_EQ(imageOffsetY, test.offsetsCleared ? 0.0 : -0.025);
    EXPECT_TRUE(Equal(targetPoints, kInitialPoints));
    EXPECT_TRUE(Equal(measuredPoints, kInitialPoints));
    EXPECT_EQ(console.Text(), "");
  }
}

TEST_F(CalibrationFilesTest, EnterWhileAligningMeasuresThePointWithItsCorrection) {
  // Targets far enough apart for these shifts to give an ordinary transform (no second Enter).
  targetPoints = {{{0.01, 0.5, -0.4}, {0.4, 0.2, -0.5}, {1, 1, 1}}};
  // Added to the measured y of points 1, 2 and 3; they go with the point's index, not with its
  // position.
  const double corrections[3] = {0.009590909090909091, 0.008136363636363636,
                                 0.009227272727272728};
  for (int k = 0; k < 2; ++k) {
    calibrationState = 3 + k;
    imageOffsetX = 0.02 * (k + 1);
    imageOffsetY = -0.03;
    CalibrationEnter();
    EXPECT_EQ(calibrationState, 4 + k);
    // The measured point is the target minus the picture's shift, with the correction added in y.
    // For k = 0, x is 0.01 - 0.02 = -0.01 and y is 0.4 + 0.03 + 0.00959 = 0.43959. The comparison
    // is exact, so the order of the additions matters.
    EXPECT_EQ(measuredPoints[0][k], targetPoints[0][k] - 0.02 * (k + 1));
    EXPECT_EQ(measuredPoints[1][k], targetPoints[1][k] + 0.03 + corrections[k]);
    // Enter clears the offsets, so the alignment with the next target starts from an unshifted
    // picture.
    EXPECT_EQ(imageOffsetX, 0.0);
    EXPECT_EQ(imageOffsetY, 0.0);
  }
  // The last point completes the calibration: solved, applied, logged, idle again; with
  // measuring also on, the report that follows sees the cleared offsets.
  measurementMode = 1;
  // Only x is shifted for the third point; y is still 0 from the Enter before, so its measured y
  // differs from the target by the correction alone.
  imageOffsetX = 0.01;
  ConsoleCapture console;
  CalibrationEnter();
  EXPECT_EQ(calibrationState, -1);
  EXPECT_EQ(measuredPoints[0][2], -0.4 - 0.01);
  EXPECT_EQ(measuredPoints[1][2], -0.5 + corrections[2]);
  const std::vector<std::string> lines = console.Lines();
  // The heading, three matrix rows, the summary of the applied transform and the measurement
  // report, in that order. Stopping here keeps lines[4] and lines[5] within range.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "affine transform");
  EXPECT_EQ(lines[4].rfind("Calibration applied: residual at targets 1, 2, 3: 0.0, 0.0, 0.0 px; scale across 0.97,", 0), 0u)
      << lines[4];
  EXPECT_EQ(lines[5], "measurement offsets (x,y):\t0, \t0");
  EXPECT_FALSE(Equal(affineTransform, kIdentity));
  EXPECT_TRUE(Equal(displayCorners, MultiplyMatrix3x4(affineTransform, kUntransformedCorners)));
  EXPECT_EQ(measurementMode, 0);
}

TEST_F(CalibrationFilesTest, MeasurementReportScalesTheOffsets) {
  StartMeasurement();
  imageOffsetX = 0.1;
  imageOffsetY = -0.05;
  ConsoleCapture console;
  CalibrationEnter();
  // The report multiplies x by 16.615 and y by 21.648: 0.1 gives 1.6615 and -0.05 gives -1.0824.
  // With no spacing known there is no line in mm.
  EXPECT_EQ(console.Text(), "measurement offsets (x,y):\t1.6615, \t-1.0824\n");
  EXPECT_EQ(measurementMode, 0);
  EXPECT_EQ(imageOffsetX, 0.0);
  EXPECT_EQ(imageOffsetY, 0.0);
}

// With the frames' spacing known, one more line: the shift in buffer pixels through the quad's
// edges (untransformed: 512 columns over 2 display units down, 1024 rows over 2 leftward, so
// 0.1 down is 25.6 columns and 0.05 left 25.6 rows), then in mm (0.2 across, 0.1 deep).
TEST_F(CalibrationFilesTest, MeasurementInMillimetresWhenTheSpacingIsKnown) {
  // Millimetres per column, then per row. 25.6 columns x 0.2 is 5.12 across, 25.6 rows x 0.1 is
  // 2.56 in depth, and hypot(5.12, 2.56) is 5.72.
  SetLastFrameSpacing(FrameSpacing{0.2, 0.1});
  StartMeasurement();
  imageOffsetX = 0.1;
  imageOffsetY = -0.05;
  ConsoleCapture console;
  CalibrationEnter();
  // The spacing is global; emptied again, it cannot add the mm line to the report of a later test
  // in the same process.
  SetLastFrameSpacing(FrameSpacing{});
  EXPECT_EQ(console.Text(),
            "measurement offsets (x,y):\t1.6615, \t-1.0824\n"
            "measurement in mm: 5.12 across, 2.56 in depth, 5.72 in all\n");
}

TEST_F(CalibrationFilesTest, ArrowsMoveWhatTheStateSelects) {
  enum Moves { kNothing, kOffsets, kTarget };
  struct Case {
    int state, mode;
    bool taken;
    Moves moves;
  };
  // Measuring wins over the state: in state 2 the arrows move target 3, but with measuring on they
  // move the offsets. Only idle without measuring returns false, which leaves the key to the
  // scanner. The states 6 and -2 lie outside the procedure: the key is taken, yet nothing moves
  // and no column beyond the three targets is touched.
  const Case cases[] = {
      {-1, 0, false, kNothing}, {-1, 1, true, kOffsets}, {0, 0, true, kTarget},
      {2, 0, true, kTarget},    {2, 1, true, kOffsets},  {3, 0, true, kOffsets},
      {5, 0, true, kOffsets},   {6, 0, true, kNothing},  {-2, 0, true, kNothing},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(testing::Message() << "state " << test.state << ", mode " << test.mode);
    SetUp();
    calibrationState = test.state;
    measurementMode = test.mode;
    EXPECT_EQ(AdjustCalibration(0.005, -0.01), test.taken);
    const bool offsets = test.moves == kOffsets;
    EXPECT_EQ(imageOffsetX, offsets ? 0.005 : 0.0);
    EXPECT_EQ(imageOffsetY, offsets ? -0.01 : 0.0);
    Matrix3 targets = kInitialPoints;
    if (test.moves == kTarget) {
      // The state is the target's column here; the table uses kTarget only with states 0 and 2, so
      // the index stays in range.
      targets[0][test.state] += 0.005;
      targets[1][test.state] -= 0.01;
    }
    EXPECT_TRUE(Equal(targetPoints, targets));
    EXPECT_EQ(calibrationState, test.state);
  }
}

TEST_F(CalibrationFilesTest, ResetRestoresTheIdentityOnly) {
  affineTransform = {{{2, 0, 0.1}, {0, 2, 0}, {0, 0, 1}}};
  // Moves the corners away from their untransformed places; without it, a reset that forgot the
  // corners would still pass.
  ApplyAffineTransform();
  calibrationState = 4;
  imageOffsetX = 0.02;
  targetPoints[0][1] = 0.3;
  // Copied after the change above, so the check is that the moved target survives the reset.
  const Matrix3 targets = targetPoints;
  ResetCalibration();
  EXPECT_TRUE(Equal(affineTransform, kIdentity));
  EXPECT_TRUE(Equal(displayCorners, kUntransformedCorners));
  EXPECT_EQ(calibrationState, 4);
  EXPECT_EQ(imageOffsetX, 0.02);
  EXPECT_TRUE(Equal(targetPoints, targets));
}

TEST_F(CalibrationFilesTest, SavedTransformReadsBackToSixDigits) {
  ConsoleCapture console;
  SaveCalibration();
  EXPECT_EQ(FileText("QLAffineTransform.txt"), "1 0 0 \n0 1 0 \n0 0 1 \n\n");

  affineTransform = {{{0.123456789, 0, -0.25}, {0, 1.5, 1e-7}, {0, 0, 1}}};
  SaveCalibration();
  // Six significant digits, not six decimals: 0.123456789 is cut to 0.123457, while 1e-7 survives
  // as 1e-07. A saved transform can therefore differ slightly from the one in memory.
  EXPECT_EQ(FileText("QLAffineTransform.txt"), "0.123457 0 -0.25 \n0 1.5 1e-07 \n0 0 1 \n\n");
  // Cleared so that the values compared below can only have come from the file.
  affineTransform = kIdentity;
  LoadCalibration();
  const Matrix3 expected = {{{0.123457, 0, -0.25}, {0, 1.5, 1e-7}, {0, 0, 1}}};
  EXPECT_TRUE(Equal(affineTransform, expected));
  EXPECT_TRUE(Equal(displayCorners, MultiplyMatrix3x4(expected, kUntransformedCorners)));
  // Both lines come from the two saves; a successful load prints nothing.
  EXPECT_EQ(console.Lines(),
            (std::vector<std::string>{"calibration file written", "calibration file written"}));
}

TEST_F(CalibrationFilesTest, LoadTakesNineNumbersWhateverTheLayout) {
  // Line breaks, tabs and blank lines are all just separators, and reading ends after the ninth
  // number, so the trailing text of the last file does no harm.
  const char* files[] = {
      "1 0 0.5\n0 1 -0.25\n0 0 1\n",
      "1 0 0.5 0 1 -0.25 0 0 1",
      "  1\t0 0.5\n\n0 1 -0.25 \n0 0 1 \n\n7 8 trailing text\n",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LoadFileHolding(text), "");
    EXPECT_TRUE(Equal(affineTransform, Matrix3{{{1, 0, 0.5}, {0, 1, -0.25}, {0, 0, 1}}}));
    // The untransformed corners moved by 0.5 in x and -0.25 in y: x of -1 and 1 becomes -0.5 and
    // 1.5, y becomes -1.25 and 0.75.
    const Matrix3x4 moved = {{{-0.5, -0.5, 1.5, 1.5}, {-1.25, 0.75, 0.75, -1.25}, {1, 1, 1, 1}}};
    EXPECT_TRUE(Equal(displayCorners, moved));
  }
}

TEST_F(CalibrationFilesTest, FileWithoutNineFiniteNumbersIsRejected) {
  // The first group has too few numbers, a word, a ninth number with a letter attached, or a value
  // that is not finite; 1e999 is beyond a double. In the second group each number is a finite
  // double, but 1.5e308 + 1e308 overflows at a corner, and 1e39 exceeds the largest float, about
  // 3.4e38.
  const char* files[] = {
      "",
      "1 0 0\n0 1 0\n0 0\n",
      "1 0 0\n0 one 0\n0 0 1\n",
      "1 0 0\n0 1 0\n0 0 1x\n",
      "1 0 nan\n0 1 0\n0 0 1\n",
      "1 0 inf\n0 1 0\n0 0 1\n",
      "1 0 -inf\n0 1 0\n0 0 1\n",
      "1 0 1e999\n0 1 0\n0 0 1\n",
      // Finite, but they put the corners at infinity, or beyond what the display can draw.
      "1e308 1e308 1e308\n1e308 1e308 1e308\n1e308 1e308 1e308\n",
      "1 0 0\n0 1.5e308 1e308\n0 0 1\n",
      "1 0 1e39\n0 1 0\n0 0 1\n",
  };
  for (const char* text : files) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LoadFileHolding(text),
              "Calibration file QLAffineTransform.txt rejected: it needs nine finite numbers\n");
    // The file is taken whole or not at all: no entry of a rejected one reaches the transform or
    // the corners.
    EXPECT_TRUE(Equal(affineTransform, kIdentity));
    EXPECT_TRUE(Equal(displayCorners, kUntransformedCorners));
  }
}

// Nine finite numbers whose transform collapses the picture (a black screen) are refused at
// start as a missing file is: the identity stays and the status line does not say "file".
TEST_F(CalibrationFilesTest, SingularFileIsRefusedAndTheIdentityUsed) {
  const char* refused[] = {
      "0 0 0\n0 0 0\n0 0 0\n",
      "1 1 0\n1 1 0\n0 0 1\n",         // rank one: a line
      "0.0001 0 0\n0 0.0001 0.2\n0 0 1\n",  // a hundred-millionth of the area: a dot
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(LoadFileHolding(text),
              "Calibration file QLAffineTransform.txt rejected: its transform is singular (the picture would collapse to "
              "a line or a point); the identity is used\n");
    EXPECT_TRUE(Equal(affineTransform, kIdentity));
    EXPECT_TRUE(Equal(displayCorners, kUntransformedCorners));
    // Stays false on a refusal, so the identity in use is not reported as coming from a file.
    EXPECT_FALSE(calibrationFromFile);
  }
  // Small but whole, and mirrored: loaded (only a solve in the procedure asks twice).
  for (const char* text : {"0.01 0 0\n0 0.01 0\n0 0 1\n", "-1 0 0\n0 1 0\n0 0 1\n"}) {
    // The size of the determinant decides, not its sign: 0.01 x 0.01 = 1e-4 is accepted and so is
    // -1, while 0.0001 x 0.0001 = 1e-8 above is refused.
    SCOPED_TRACE(text);
    EXPECT_EQ(LoadFileHolding(text), "");
    EXPECT_TRUE(calibrationFromFile);
  }
}

TEST_F(CalibrationFilesTest, MissingOrUnwritableFile) {
  ConsoleCapture console;
  LoadCalibration();
  EXPECT_TRUE(Equal(affineTransform, kIdentity));
  ASSERT_EQ(mkdir("QLAffineTransform.txt", 0755), 0);  // a folder cannot be opened as the file
  affineTransform[0][2] = 0.5;
  SaveCalibration();
  // A save that fails leaves the transform in memory as it was, so it can be saved again.
  EXPECT_EQ(affineTransform[0][2], 0.5);
  EXPECT_EQ(console.Text(), "No calibration file found\nUnable to open file for writing\n");
}

TEST_F(CalibrationFilesTest, LogsAppendEachCalibrationAndCloseWithARule) {
  // Opening the logs does not create their folder, so it has to exist first.
  ASSERT_EQ(mkdir("CalibrationLog", 0755), 0);
  // Only this log has earlier text, which must survive because the logs are appended to;
  // transforms.log starts out absent and is created.
  WriteFile("CalibrationLog/coordinates.log", "earlier run\n");
  ConsoleCapture console;
  OpenCalibrationLogs();
  // The coordinates log writes the points as x y pairs, column by column, measured points on one
  // line and targets on the next; the row of ones is left out. Here the first pair is -0.02 0.5.
  measuredPoints = {{{-0.02, 0.08, 1e-5}, {0.5, -0.125, 0}, {1, 1, 1}}};
  targetPoints = {{{0, 0.1, 0}, {0.1, 0, -0.1}, {1, 1, 1}}};
  affineTransform = {{{1, 0, 0.02}, {0.25, 2, -3}, {0, 0, 1}}};
  LogCalibration();
  EXPECT_EQ(FileText("CalibrationLog/coordinates.log"),  // each line is flushed at once
            "earlier run\n\n-0.02 0.5 0.08 -0.125 1e-05 0 \n0 0.1 0.1 0 0 -0.1 \n");
  EXPECT_EQ(FileText("CalibrationLog/transforms.log"), "1 0 0.02 \n0.25 2 -3 \n0 0 1 \n\n\n");
  CloseCalibrationLogs();
  EXPECT_EQ(FileText("CalibrationLog/coordinates.log"),
            "earlier run\n\n-0.02 0.5 0.08 -0.125 1e-05 0 \n0 0.1 0.1 0 0 -0.1 \n-----\n");
  EXPECT_EQ(FileText("CalibrationLog/transforms.log"),
            "1 0 0.02 \n0.25 2 -3 \n0 0 1 \n\n\n-----\n");
  EXPECT_EQ(console.Text(), "");
}

TEST_F(CalibrationFilesTest, MissingLogFolderIsReportedOnceAndLogsStayEmpty) {
  ConsoleCapture console;
  OpenCalibrationLogs();
  LogCalibration();
  CloseCalibrationLogs();
  // Both messages come from opening. Logging and closing after a failed opening print nothing more
  // and do not create the folder.
  EXPECT_EQ(console.Text(),
            "Unable to open coordinates.log file for writing\n"
            "Unable to open transforms.log file for writing\n");
  struct stat info;
  EXPECT_NE(stat("CalibrationLog", &info), 0);
}

// A write that fails (a full disk) says so with its reason and keeps the previous file whole;
// nothing is left under another name.
TEST_F(CalibrationFilesTest, AFailedSaveKeepsThePreviousFile) {
  const std::string previous = "1 0 0.5 \n0 1 -0.25 \n0 0 1 \n\n";
  WriteFile("QLAffineTransform.txt", previous);
  affineTransform = {{{0.123456789, 0, -0.25}, {0, 1.5, 1e-7}, {0, 0, 1}}};
  ConsoleCapture console;
  // Writing past the file size limit raises SIGXFSZ, which by default ends the process. Ignored,
  // it lets the write fail with EFBIG, the reason expected in the message.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit;
  getrlimit(RLIMIT_FSIZE, &limit);
  // Holds the soft limit as it was, whatever its value. Only the soft limit is lowered; a process
  // may raise it again up to the unchanged hard limit without special rights.
  const rlim_t unlimited = limit.rlim_cur;
  limit.rlim_cur = 10;  // bytes: less than the transform's text
  setrlimit(RLIMIT_FSIZE, &limit);
  SaveCalibration();
  // The limit applies to each file the process writes, so it is lifted before the checks, whose
  // own output may go to a file.
  limit.rlim_cur = unlimited;
  setrlimit(RLIMIT_FSIZE, &limit);
  signal(SIGXFSZ, SIG_DFL);
  EXPECT_EQ(console.Lines(), std::vector<std::string>{"Calibration file QLAffineTransform.txt not written: " +
                                                      std::string(strerror(EFBIG))});
  EXPECT_EQ(FileText("QLAffineTransform.txt"), previous);
  // The listing includes hidden names, so a partly written file left under another name would show
  // up here.
  EXPECT_EQ(Listing(), std::vector<std::string>{"QLAffineTransform.txt"});
}

}  // namespace
