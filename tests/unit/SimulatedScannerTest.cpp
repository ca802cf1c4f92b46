// The simulated scanner: its state through the control wrappers, the start-up against it, the
// frames it streams and drops, and the picture it renders.
#include "platform/MessagePump.h"
#include "sources/simulated/SimulatedPicture.h"
#include "sources/simulated/SimulatedSource.h"
#include "scanner/Scanner.h"
#include "base/RunLog.h"
#include "support/StreamDialog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const int kWidth = SimulatedPicture::kWidth;
const int kHeight = SimulatedPicture::kHeight;

// Display pixel (row, column) of a frame: byte 38 + 640 row + column.
unsigned char DisplayPixel(const std::vector<unsigned char>& bits, int row, int column) {
  // The sum must stay inside the 640 by 1040 bytes of the frame, because nothing here checks it.
  // Row 1, column 0 is byte 678. In the last row, 1039, column 601 is the last byte, 665599, so
  // the tests keep to columns below 512.
  return bits[38 + static_cast<size_t>(row) * kWidth + column];
}

// The palette starts right behind the 40-byte header with four bytes per entry, so entry 255
// occupies bytes 1060 to 1063. The reference points into the vector and goes stale once the vector
// is reallocated.
const RGBQUAD& PaletteEntry(const std::vector<unsigned char>& info, int index) {
  return *reinterpret_cast<const RGBQUAD*>(info.data() + 40 + 4 * index);
}

bool IsColoured(const RGBQUAD& entry) {
  return entry.rgbRed != entry.rgbGreen || entry.rgbGreen != entry.rgbBlue;
}

// Stricter than finding no coloured entry: entry k must hold exactly k in its three channels, so a
// gray palette that is shifted or reversed fails too.
bool PaletteIsGrayRamp(const std::vector<unsigned char>& info) {
  for (int k = 0; k < 256; ++k) {
    const RGBQUAD& entry = PaletteEntry(info, k);
    if (entry.rgbRed != k || entry.rgbGreen != k || entry.rgbBlue != k) return false;
  }
  return true;
}

// Sets environment settings for one test and removes them afterwards.
class ScopedSettings {
 public:
  // The pointer itself is kept for the destructor, not a copy of the text, so the name must
  // outlive this object. The callers pass string literals.
  void Set(const char* name, const char* value) {
    setenv(name, value, 1);
    m_Names.push_back(name);
  }
  ~ScopedSettings() {
    for (const char* name : m_Names) unsetenv(name);
  }

 private:
  std::vector<const char*> m_Names;
};

// The automation and start-up tests drive the simulator through the global control host.
class SimulatedScannerTest : public ::testing::Test {
 protected:
  // The creator is installed before the dialog is created, so that the controls are made by it.
  // Destroying first gets rid of a window an earlier user of the global host may have left.
  void SetUp() override {
    SetControlCreatorForTesting(&CreateSimulatedControl);
    controlHost.DestroyWindow();
    controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
  }
  void TearDown() override {
    controlHost.DestroyWindow();
    SetControlCreatorForTesting(nullptr);
    PumpThreadMessages(0);  // events queued for the destroyed controls are dropped here
  }

  // These refer to members of the global host object, so they stay valid while its window is
  // destroyed and created again around a test.
  CTTAutomate& automate = controlHost.m_TTAutomate;
  CTTFrameReceiver& receiver = controlHost.m_TTFrameReceiver;
};

TEST_F(SimulatedScannerTest, AutomationHoldsWhatItWasSetToWithinRange) {
  EXPECT_EQ(automate.GetContrast(), 0) << "a closed scanner answers no reads";
  EXPECT_FALSE(automate.SetContrast(2000));
  ASSERT_TRUE(automate.OpenTT2000());

  // Values outside 100 to 4095 are accepted and moved to the nearer limit: the call still returns
  // true, and 50 reads back as 100, 5000 as 4095.
  struct { short sent, held; } contrasts[] = {{50, 100}, {100, 100}, {2000, 2000}, {4095, 4095}, {5000, 4095}};
  for (const auto& c : contrasts) {
    EXPECT_TRUE(automate.SetContrast(c.sent));
    EXPECT_EQ(automate.GetContrast(), c.held) << "sent " << c.sent;
  }
  // Positions are limited to 1 to 60 per slider, so -7 is held as 1 and 61 as 60. The rows run in
  // order and leave slider 3 at 37, which the check after the loop relies on.
  struct { short slider, sent, held; } sliders[] = {{0, 0, 1}, {3, -7, 1}, {3, 37, 37}, {7, 60, 60}, {7, 61, 60}};
  for (const auto& s : sliders) {
    automate.SetTGCPosition(s.slider, s.sent);
    EXPECT_EQ(automate.GetTGCPosition(s.slider), s.held) << "slider " << s.slider << " sent " << s.sent;
  }
  // Sliders count from 0 to 7, so 8 is refused and not moved to the nearest slider. Its reading of
  // 0 lies outside the held range of 1 to 60 and cannot pass for a position.
  EXPECT_FALSE(automate.SetTGCPosition(8, 20));
  EXPECT_EQ(automate.GetTGCPosition(8), 0);
  EXPECT_EQ(automate.GetTGCPosition(3), 37) << "other sliders keep their positions";

  automate.SetExam("venous");
  EXPECT_STREQ(automate.GetExamName(), "venous");
  automate.SetFocusDepth(28);
  EXPECT_EQ(automate.GetFocusDepth(), 28);
  for (short mode : {3, 1, 0}) {
    automate.SetImagingMode(mode);
    EXPECT_EQ(automate.GetImagingMode(), mode);
  }

  EXPECT_TRUE(automate.CloseTT2000());
  // GetContrast turns a missing answer into 0, as the first check of this test shows. The raw call
  // tells the two apart: VT_EMPTY means that no value came back at all.
  EXPECT_EQ(automate.InvokeHelper(DISPID_GetContrast, VT_I2).vt, VT_EMPTY);
}

TEST_F(SimulatedScannerTest, RefusesUnknownOperationsAndWrongArguments) {
  ASSERT_TRUE(automate.OpenTT2000());
  automate.SetContrast(1500);
  // In order: an unknown operation, a Long where a Short belongs, a missing argument, one too
  // many, and a number where text belongs. Arguments must match in type and count; a Long of 500
  // is refused although it would fit a Short.
  struct { DISPID dispid; std::vector<VARIANT> args; } calls[] = {
      {99, {}},
      {DISPID_SetContrast, {VARIANT::Long(500)}},
      {DISPID_SetContrast, {}},
      {DISPID_SetContrast, {VARIANT::Short(500), VARIANT::Short(1)}},
      {DISPID_SetExam, {VARIANT::Short(1)}},
  };
  std::unique_ptr<IControlObject> control = CreateSimulatedControl(CTTAutomate::clsid);
  // This control is used without the wrapper, so that Invoke's own return value can be checked. It
  // is opened first, so that a refusal is due to the call and not to a closed scanner.
  control->Invoke(DISPID_OpenTT2000, {}, nullptr);
  for (const auto& call : calls) {
    // The result starts out as a Boolean, so finding VT_EMPTY afterwards proves that the refused
    // call cleared it.
    VARIANT result = VARIANT::Bool(true);
    EXPECT_FALSE(control->Invoke(call.dispid, call.args, &result)) << "DISPID " << call.dispid;
    EXPECT_EQ(result.vt, VT_EMPTY);
    EXPECT_EQ(automate.InvokeHelper(call.dispid, VT_BOOL, call.args).vt, VT_EMPTY);
  }
  // Three of the refused calls name SetContrast and two of those carry 500, so a contrast still at
  // 1500 shows that none was partly carried out.
  EXPECT_EQ(automate.GetContrast(), 1500);
  EXPECT_TRUE(CreateSimulatedControl(CLSID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}) == nullptr);
}

TEST_F(SimulatedScannerTest, TransmitterAndReceiverFollowTheStream) {
  ASSERT_TRUE(automate.OpenTT2000());
  EXPECT_FALSE(receiver.OpenFrameReceiver("TTSample1")) << "no stream before the transmitter opens";
  EXPECT_FALSE(automate.StartTransmitting());
  EXPECT_EQ(automate.GetTransmitterStatus(), 0);

  // The status goes from 0 (no stream) to 1 (open) to 2 (transmitting). Stopping returns it to 1,
  // so transmission can start again without reopening the stream. The receiver must ask for the
  // name given here.
  automate.OpenFrameStreamTransmitter("TTSample1", 3, 1048576, "LIO", 1);
  EXPECT_EQ(automate.GetTransmitterStatus(), 1);
  EXPECT_FALSE(receiver.OpenFrameReceiver("TTSample2"));
  EXPECT_TRUE(receiver.OpenFrameReceiver("TTSample1"));
  automate.StartTransmitting();
  EXPECT_EQ(automate.GetTransmitterStatus(), 2);
  EXPECT_EQ(automate.GetImagingOperState(), 1);
  automate.StopTransmitting();
  EXPECT_EQ(automate.GetTransmitterStatus(), 1);
  automate.StartTransmitting();
  EXPECT_EQ(automate.GetTransmitterStatus(), 2);

  EXPECT_TRUE(receiver.CloseFrameReceiver());
  EXPECT_FALSE(receiver.CloseFrameReceiver());
  automate.CloseTT2000();
  ASSERT_TRUE(automate.OpenTT2000());
  EXPECT_EQ(automate.GetTransmitterStatus(), 0) << "closing the scanner ends its stream";
  EXPECT_FALSE(receiver.OpenFrameReceiver("TTSample1"));
}

TEST_F(SimulatedScannerTest, StartupLogsWhatTheScannerHolds) {
  bool started;
  std::string console;
  {
    // The capture ends with this block, before the assertions, so their messages are not swallowed
    // by it.
    ConsoleCapture capture;
    started = ScannerStartup();
    // Closed while the capture still runs, so that whatever this prints is part of the text whose
    // last line is checked at the end.
    receiver.CloseFrameReceiver();
    console = capture.Text();
  }
  ASSERT_TRUE(started) << console;

  const char* lines[] = {
      "TTAutomate open successful",
      "Frame Receiver open",
      "Frame stream transmitter open and transmitting",
      "Frame Receiver open",
      "TGCPositions (1~60)= (60, 60, 60, 60, 60, 60, 60, 60)",
      "Brightness (-80~80)= 0",
      "Contrast (100~4095)= 1000",
      "Depth (mm)         = 60",
      "Focus Depth (mm)   = 13",
      "image intensity map= Map C",
      "GetPersistence(0~7)= 2",
      "Smoothing Algorithm= Medium",
      "Imaging oper state = 1",
      "Exam Name          = venous",
  };
  size_t at = 0;
  for (const char* line : lines) {
    // Each search starts where the previous match ended, which enforces the order while allowing
    // other lines in between. The newline ties the match to the end of a line, but a prefix before
    // it is allowed. "Frame Receiver open" is listed twice and so must occur twice, once on each
    // side of the transmitter line.
    at = console.find(std::string(line) + "\n", at);
    ASSERT_NE(at, std::string::npos) << "missing in order: " << line << "\n" << console;
    at += std::strlen(line);
  }
  EXPECT_TRUE(std::regex_search(console, std::regex("\nSimulated scanner: [0-9]+ frames, [0-9]+ dropped\n$")))
      << console;
}

// The two simulated controls, keeping a copy of the last frame.
class FrameDialog : public StreamDialog {
 public:
  FrameDialog() : StreamDialog(&CreateSimulatedControl) {}

  std::vector<unsigned char> m_Info, m_Bits;

 protected:
  // The palette lies directly behind the header in memory, so kInfoBytes are copied from the
  // header's address and not just the size of its type. The copies let a test examine the frame
  // after pumping has ended.
  void TakeFrame(const BITMAPINFOHEADER& info, const unsigned char* bits) override {
    const auto* infoBytes = reinterpret_cast<const unsigned char*>(&info);
    m_Info.assign(infoBytes, infoBytes + SimulatedPicture::kInfoBytes);
    m_Bits.assign(bits, bits + static_cast<size_t>(kWidth) * kHeight);
  }
};

// The last line of the truth file: frame number, mode, then row, column, radius per vessel.
std::vector<double> LastTruthLine(const char* path) {
  std::ifstream file(path);
  std::string line, last;
  // Empty lines do not replace the last line found. A file that is missing or empty leaves no
  // fields, which the caller's size check catches.
  while (std::getline(file, line))
    if (!line.empty()) last = line;
  std::vector<double> fields;
  std::stringstream text(last);
  // std::stod throws on a field that is not a number, so this reader suits lines made of numbers
  // alone, not those of a random scene, which end in words.
  for (std::string field; std::getline(text, field, ',');) fields.push_back(std::stod(field));
  return fields;
}

TEST(SimulatedScannerStreamTest, FramesShowTheVesselsOfTheTruthFile) {
  ScratchFolder folder;
  ScopedSettings settings;
  settings.Set("QUILLON_SIM_TRUTH", "truth.csv");
  FrameDialog dialog;
  ASSERT_TRUE(dialog.StartStream());

  // The acquisition time is in the run log's clock: its hour is that of a log stamp taken
  // just before or just after.
  auto logHour = [] {
    SYSTEMTIME now;
    GetSystemTime(&now);
    return RunLog::FormatTimeStamp(now).substr(11, 2);
  };
  const std::string hourBefore = logHour();
  ASSERT_TRUE(dialog.PumpUntilFrame([] { return true; }));
  const std::string hourAfter = logHour();
  const std::string hour = dialog.m_AcquisitionTime.substr(0, 2);
  EXPECT_TRUE(hour == hourBefore || hour == hourAfter) << dialog.m_AcquisitionTime << " against " << hourBefore;
  const BITMAPINFOHEADER& header = *reinterpret_cast<const BITMAPINFOHEADER*>(dialog.m_Info.data());
  EXPECT_EQ(header.biSize, 40u);
  EXPECT_EQ(header.biWidth, 640);
  // In a bitmap header the sign of the height tells the row order, negative meaning top row first.
  // The test accepts either and checks the size alone.
  EXPECT_EQ(std::abs(header.biHeight), 1040);
  EXPECT_EQ(header.biPlanes, 1);
  EXPECT_EQ(header.biBitCount, 8);
  EXPECT_TRUE(PaletteIsGrayRamp(dialog.m_Info)) << "a B-mode frame has no colour";
  EXPECT_TRUE(std::regex_match(dialog.m_AcquisitionTime, std::regex("[0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3}")))
      << dialog.m_AcquisitionTime;

  // The vessels drift by well under a pixel per frame, so the newest truth line fits the
  // frame in hand to a few pixels: look near the centre and across the upper wall.
  std::vector<double> truth = LastTruthLine("truth.csv");
  // Frame number and mode, then three fields for each of three vessels: 2 + 3 * 3 = 11. Vessel 1
  // therefore has its row, column and radius in fields 5, 6 and 7.
  ASSERT_EQ(truth.size(), 11u);
  EXPECT_EQ(truth[1], 0);
  for (int v = 0; v < 3; ++v) {
    const int row = static_cast<int>(std::lround(truth[2 + 3 * v]));
    const int column = static_cast<int>(std::lround(truth[3 + 3 * v]));
    const int radius = static_cast<int>(truth[4 + 3 * v]);
    EXPECT_LT(DisplayPixel(dialog.m_Bits, row, column), 35) << "lumen of vessel " << v;
    int wall = 0;
    // Ten rows are searched for the brightest pixel, from 6 above the upper edge to 3 below it,
    // because the truth line may be newer than the frame. With row 300 and radius 50 these are
    // rows 244 to 253.
    for (int r = row - radius - 6; r <= row - radius + 3; ++r) wall = std::max<int>(wall, DisplayPixel(dialog.m_Bits, r, column));
    EXPECT_GE(wall, 170) << "wall of vessel " << v;
  }

  dialog.m_Automate.SetImagingMode(3);
  // The new mode shows in a later frame, and gray ones may still arrive first, so the wait is for
  // a coloured palette and not just for the next frame.
  ASSERT_TRUE(dialog.PumpUntilFrame([&] { return IsColoured(PaletteEntry(dialog.m_Info, 255)); }));
  for (int k = SimulatedPicture::kFirstRedEntry; k < 256; ++k) EXPECT_TRUE(IsColoured(PaletteEntry(dialog.m_Info, k))) << k;
  // Read again because the vessels have moved on since the gray frame.
  truth = LastTruthLine("truth.csv");
  EXPECT_EQ(truth[1], 3);
  for (int v = 0; v < 3; ++v) {
    const int row = static_cast<int>(std::lround(truth[2 + 3 * v]));
    const int column = static_cast<int>(std::lround(truth[3 + 3 * v]));
    int coloured = 0, sampled = 0;
    for (int dr = -3; dr <= 3; ++dr)
      for (int dc = -3; dc <= 3; ++dc, ++sampled)
        coloured += IsColoured(PaletteEntry(dialog.m_Info, DisplayPixel(dialog.m_Bits, row + dr, column + dc)));
    // The square around the centre has 7 by 7 = 49 samples, and 49 * 8 / 10 is 39 in whole
    // numbers, so up to ten gray pixels are tolerated.
    EXPECT_GE(coloured, sampled * 8 / 10) << "flow in vessel " << v;
  }
  int colouredPixels = 0;
  for (int r = 0; r < 1024; ++r)
    for (int c = 0; c < 512; ++c) colouredPixels += IsColoured(PaletteEntry(dialog.m_Info, DisplayPixel(dialog.m_Bits, r, c)));
  // The limit is 3 % of the 524288 pixels examined, which is 15728.
  EXPECT_LT(colouredPixels, 1024 * 512 * 3 / 100) << "most of a Color Doppler frame stays gray";

  dialog.m_Automate.SetImagingMode(1);
  EXPECT_TRUE(dialog.PumpUntilFrame([&] { return PaletteIsGrayRamp(dialog.m_Info); }));
}

// A truth file that opens but takes no line (a full disk, a device without room) is said once;
// the frames go on.
TEST(SimulatedScannerStreamTest, ATruthFileThatTakesNoLinesIsReportedOnce) {
  ScratchFolder folder;
  ScopedSettings settings;
  // On Linux this device can be opened for writing, but writes to it fail with ENOSPC. That
  // separates a failing write from a file that cannot be opened.
  settings.Set("QUILLON_SIM_TRUTH", "/dev/full");
  ConsoleCapture console;
  {
    FrameDialog dialog;
    ASSERT_TRUE(dialog.StartStream());
    int frames = 0;
    // Three frames are taken, so a message repeated for each frame would show up in the count
    // below.
    ASSERT_TRUE(dialog.PumpUntilFrame([&] { return ++frames == 3; }));
  }  // the frame source stops with the dialog, before the console is read
  const std::vector<std::string> lines = console.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "Simulated scanner: cannot write the vessel positions to /dev/full: " +
                           std::string(strerror(ENOSPC)) + "; no more are written"),
            1)
      << console.Text();
}

TEST(SimulatedScannerStreamTest, RandomSceneNamesItselfAtTheEndOfEachTruthLine) {
  ScratchFolder folder;
  ScopedSettings settings;
  settings.Set("QUILLON_SIM_TRUTH", "truth.csv");
  settings.Set("QUILLON_SIM_SCENE", "random");
  settings.Set("QUILLON_SIM_SEED", "42");
  // Built here from the same seed as the setting, so the file is compared with a scene computed
  // independently of the running source.
  const SimulatedScene scene = RandomScene(42);
  {
    FrameDialog dialog;
    ASSERT_TRUE(dialog.StartStream());
    ASSERT_TRUE(dialog.PumpUntilFrame([] { return true; }));
  }
  std::ifstream file("truth.csv");
  std::string line;
  ASSERT_TRUE(std::getline(file, line));
  // Today's reader takes row, column, radius triples until a field is not a number: it sees
  // the scene's vessels and nothing more.
  std::istringstream in(line);
  long frame;
  int mode;
  char comma;
  ASSERT_TRUE(in >> frame >> comma >> mode);
  // Thirty frames make a second, so frame 45 would stand for 1.5 s.
  const std::vector<SimulatedVessel> at = scene.VesselsAt(frame / 30.0);
  size_t vessels = 0;
  double row, column, radius;
  // The loop ends when "random" fails to read as a number. The size assertion inside must come
  // before the indexing, since a line with too many triples would otherwise read past the scene's
  // vessels.
  while (in >> comma >> row >> comma >> column >> comma >> radius) {
    ASSERT_LT(vessels, at.size());
    EXPECT_NEAR(row, at[vessels].row, 0.05);
    EXPECT_NEAR(column, at[vessels].column, 0.05);
    EXPECT_EQ(radius, at[vessels].radius);
    ++vessels;
  }
  EXPECT_EQ(vessels, at.size());
  const std::string tail = ",random,42," + scene.kind;
  // Sizes are unsigned, so a line shorter than the tail would make the subtraction below wrap
  // round. This check stops the test before that.
  ASSERT_GE(line.size(), tail.size());
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
}

// Records may come on the source's own thread.
std::mutex sourceRecordsMutex;
// At namespace scope because the record writer is a plain function pointer and can carry no state
// of its own.
std::vector<std::string> sourceRecords;
void KeepSourceRecord(const std::string& record) {
  std::lock_guard<std::mutex> lock(sourceRecordsMutex);
  sourceRecords.push_back(record);
}

// The simulated frames are the scanner's picture already: a crop asked for is said once, on the
// console and in the log, as not applied; a value that cannot be read is named as for any source.
TEST(SimulatedScannerStreamTest, ACropIsSaidOnceNotToApply) {
  const std::string notApplied =
      "Crop: QUILLON_CROP is not applied to the simulated scanner, whose frames are its picture already; whole "
      "frames are shown";
  const std::string rejected = "Setting QUILLON_CROP=10,20 rejected: it takes x,y,w,h (whole numbers, w and h above 0) "
                               "or region; whole frames are shown";
  struct Case {
    const char* crop;  // nullptr: unset
    std::vector<std::string> said;
  } cases[] = {
      {nullptr, {}},
      {"10,20,300,200", {notApplied}},
      {"region", {notApplied}},
      {"10,20", {rejected}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crop ? c.crop : "unset");
    ScopedSettings settings;
    if (c.crop) settings.Set("QUILLON_CROP", c.crop);
    // Cleared while no writer is installed, so no record can arrive meanwhile and each case counts
    // its own alone.
    sourceRecords.clear();
    SetSourceRecordWriter(&KeepSourceRecord);
    ConsoleCapture console;
    {
      FrameDialog dialog;
      ASSERT_TRUE(dialog.StartStream());
      int frames = 0;
      ASSERT_TRUE(dialog.PumpUntilFrame([&] { return ++frames == 3; }));
    }
    // Removed after the dialog has gone, so records written while the stream ends are still kept.
    SetSourceRecordWriter(nullptr);
    std::vector<std::string> said;
    // Other console output is left out: a line counts if it contains CROP or begins with "Crop",
    // which is what rfind with position 0 tests.
    for (const std::string& line : console.Lines())
      if (line.find("CROP") != std::string::npos || line.rfind("Crop", 0) == 0) said.push_back(line);
    EXPECT_EQ(said, c.said) << console.Text();
    // The log gets the source's own line; the setting's refusal is the settings' console line.
    std::lock_guard<std::mutex> lock(sourceRecordsMutex);
    const bool logged = std::count(sourceRecords.begin(), sourceRecords.end(), notApplied) == 1;
    // The notice must be in the log exactly once where it is expected. For the unset and the
    // rejected value it must not be recorded once.
    EXPECT_EQ(logged, c.said == std::vector<std::string>{notApplied});
  }
}

TEST(SimulatedScannerStreamTest, UnknownSceneRefusesTheScanner) {
  ScopedSettings settings;
  settings.Set("QUILLON_SIM_SCENE", "mystery");
  ConsoleCapture console;
  FrameDialog dialog;
  EXPECT_FALSE(dialog.m_Automate.OpenTT2000());
  EXPECT_NE(console.Text().find("Simulated scanner: unknown scene mystery (known: classic, random, screen)"), std::string::npos);
}

TEST(SimulatedScannerStreamTest, FramesTheViewerDoesNotTakeAreDropped) {
  FrameDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(dialog.PumpUntilFrame([] { return true; }));
  // Handles events still queued, so that the counting below starts with no old announcement
  // waiting.
  PumpThreadMessages(0);

  // Without pumping, the first new frame waits for its event and every later one replaces it.
  SourceCounts before, now;
  ASSERT_TRUE(GetSourceCounts(&before));
  // Waits for four more frames, giving up after 500 sleeps of 20 ms, about ten seconds.
  for (int i = 0; i < 500 && now.produced < before.produced + 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    GetSourceCounts(&now);
  }
  ASSERT_GE(now.produced, before.produced + 4);
  // At most one of the new frames can still be waiting for the viewer, hence the -1: four more
  // produced means at least three more dropped.
  EXPECT_GE(now.dropped - before.dropped, now.produced - before.produced - 1);

  // After the pause the viewer must get frames again, with a new event to announce them.
  const int events = dialog.m_Events;
  EXPECT_TRUE(dialog.PumpUntilFrame([] { return true; }));
  EXPECT_GT(dialog.m_Events, events);
}

TEST(SimulatedPictureTest, SeedAndFrameNumberFixThePicture) {
  ScannerImaging doppler;
  doppler.imagingMode = 3;
  auto render = [&doppler](uint32_t seed, long frameNumber) {
    std::vector<unsigned char> frame(SimulatedPicture::kInfoBytes + static_cast<size_t>(kWidth) * kHeight);
    // A fresh picture is made for each call, so equal results show that nothing left over from an
    // earlier rendering matters. The header with its palette and the pixels share one buffer, and
    // comparing it covers both.
    SimulatedPicture(seed).Render(doppler, frameNumber, frameNumber / 30.0, frame.data(), frame.data() + SimulatedPicture::kInfoBytes);
    return frame;
  };
  const std::vector<unsigned char> frame = render(7, 57);
  EXPECT_EQ(frame, render(7, 57));
  EXPECT_NE(frame, render(8, 57));
  EXPECT_NE(frame, render(7, 58));
}

// Fully developed speckle: its intensity over the mean is exponential (Rayleigh amplitude), so
// the share held at the top (+8 dB, from intensity 10^0.5375 = 3.447 times the mean) is
// exp(-3.447) = 3.18 %, at the bottom (-24 dB, below 10^-2.6375 = 0.00230) 0.23 %, and the
// median is 10 log10(ln 2) + 2.5 = 0.91 dB, level 4. Its grains are longer across than down:
// neighbours across are more alike than neighbours down, and 8 pixels apart hardly at all.
TEST(SimulatedPictureTest, SpeckleHasRayleighStatisticsAndGrainsLongerAcross) {
  for (uint32_t seed : {1u, 2u}) {
    SCOPED_TRACE(seed);
    const SimulatedPicture picture(seed);
    const std::vector<int8_t>& speckle = picture.Speckle();
    ASSERT_EQ(speckle.size(), static_cast<size_t>(kWidth) * kHeight);
    // One counter for each level from -96 to 32, shifted by 96: level -96 goes to index 0 and
    // level 32 to index 128. The range assertion in the loop also keeps the index valid.
    std::vector<int> counts(129, 0);
    double sum = 0, squares = 0;
    for (int8_t level : speckle) {
      ASSERT_TRUE(level >= -96 && level <= 32) << int{level};
      ++counts[level + 96];
      sum += level;
      squares += static_cast<double>(level) * level;
    }
    const double pixels = static_cast<double>(speckle.size());
    // A level is a quarter of a decibel, so 32 is +8 dB. Rounding brings in values from 7.875 dB,
    // and less the offset of 2.5 that is the 5.375 dB behind the factor 3.447.
    EXPECT_NEAR(counts[128] / pixels, 0.0318, 0.002);
    EXPECT_NEAR(counts[0] / pixels, 0.0023, 0.0006);
    // Here below is the number of pixels under the level median. The walk stops at the first level
    // that brings the total to half the pixels. The expected 0.91 dB is 3.64 steps, which rounds
    // to 4.
    int below = 0, median = -96;
    while (below + counts[median + 96] < pixels / 2) below += counts[median++ + 96];
    EXPECT_EQ(median, 4);
    // Correlation of levels at a lag, over the whole picture.
    const double mean = sum / pixels, variance = squares / pixels - mean * mean;
    // Averages the product of deviations over the pairs that lie wholly inside the picture, then
    // divides by the variance, so a lag of zero would give 1. One column across leaves 1040 * 639
    // = 664560 pairs.
    const auto correlation = [&](int rows, int columns) {
      double products = 0;
      long count = 0;
      for (int r = 0; r + rows < kHeight; ++r)
        for (int c = 0; c + columns < kWidth; ++c, ++count)
          products += (speckle[static_cast<size_t>(r) * kWidth + c] - mean) *
                      (speckle[static_cast<size_t>(r + rows) * kWidth + c + columns] - mean);
      return products / count / variance;
    };
    const double across = correlation(0, 1), down = correlation(1, 0);
    EXPECT_GT(across, down + 0.1);
    EXPECT_GT(down, 0.2);
    EXPECT_LT(std::abs(correlation(0, 8)), 0.05);
    EXPECT_LT(std::abs(correlation(8, 0)), 0.05);
  }
}

// Mean and spread of the display grays in a band of rows (all 512 shown columns).
struct BandStatistics {
  double mean = 0, deviation = 0;
};
// Both row limits are included: rows 20 to 110 are 91 rows, or 46592 pixels. The band must hold at
// least one row, since the sums are divided by the count.
BandStatistics Band(const std::vector<unsigned char>& bits, int rowFrom, int rowTo) {
  double sum = 0, squares = 0;
  int count = 0;
  for (int r = rowFrom; r <= rowTo; ++r)
    for (int c = 0; c < 512; ++c, ++count) {
      const double value = DisplayPixel(bits, r, c);
      sum += value;
      squares += value * value;
    }
  const double mean = sum / count;
  return BandStatistics{mean, std::sqrt(squares / count - mean * mean)};
}

TEST(SimulatedPictureTest, SettingsChangeThePictureWhereTheyShould) {
  SimulatedPicture picture(3);
  std::vector<unsigned char> info(SimulatedPicture::kInfoBytes), bits(static_cast<size_t>(kWidth) * kHeight);
  auto render = [&](const ScannerImaging& imaging) {
    // Frame number and time stay fixed, so the settings are the one thing that differs between
    // renderings. The lambda returns a copy of the pixels, which lets the reference survive when
    // the next call overwrites the buffer.
    picture.Render(imaging, 1, 0.0, info.data(), bits.data());
    return bits;
  };
  const ScannerImaging standard;
  const std::vector<unsigned char> reference = render(standard);
  // Bands clear of the vessels: zone 0 (rows 20..110), muscle near the focus (300..340), around
  // 35 mm (600..650), zone 7 (950..1030), and 50 mm deep (850..885, 60 mm over 1040 rows).
  struct Case {
    const char* name;
    std::function<void(ScannerImaging&)> change;
    int rowFrom, rowTo;        // where the picture must change
    int quietFrom, quietTo;    // where it must stay as it was
    bool spread;               // compare spread rather than mean
  } cases[] = {
      {"TGC slider 0 up", [](ScannerImaging& i) { i.tgc[0] = 60; }, 20, 110, 950, 1030, false},
      {"TGC slider 7 up", [](ScannerImaging& i) { i.tgc[7] = 60; }, 950, 1030, 20, 110, false},
      {"focus to 50 mm", [](ScannerImaging& i) { i.focusDepth = 50; }, 850, 885, 600, 650, false},
      {"contrast up", [](ScannerImaging& i) { i.contrast = 4095; }, 300, 340, 300, 340, true},
  };
  for (const Case& c : cases) {
    // Each case starts from the standard settings, so changes do not add up from one case to the
    // next.
    ScannerImaging changed = standard;
    c.change(changed);
    const std::vector<unsigned char> after = render(changed);
    const BandStatistics before = Band(reference, c.rowFrom, c.rowTo), now = Band(after, c.rowFrom, c.rowTo);
    // Contrast is judged by spread in its band, as its mean may shift either way. This branch does
    // not use the quiet rows, which is why that case simply repeats its own band there.
    if (c.spread) {
      EXPECT_GT(now.deviation, before.deviation * 1.5) << c.name;
    } else {
      EXPECT_GT(now.mean, before.mean + 10) << c.name;
      EXPECT_NEAR(Band(after, c.quietFrom, c.quietTo).mean, Band(reference, c.quietFrom, c.quietTo).mean, 2) << c.name;
    }
  }
}

TEST(SimulatedPictureTest, VesselsDriftSlowlyAndStayInView) {
  SimulatedPicture picture(1);
  std::vector<SimulatedVessel> previous = picture.VesselsAt(0);
  ASSERT_EQ(previous.size(), 3u);
  double largestTravel = 0;
  // One minute at thirty frames a second, 1800 steps.
  for (int frame = 1; frame <= 60 * 30; ++frame) {
    const std::vector<SimulatedVessel> vessels = picture.VesselsAt(frame / 30.0);
    for (size_t v = 0; v < vessels.size(); ++v) {
      const SimulatedVessel& vessel = vessels[v];
      const double outer = vessel.radius + 3;
      EXPECT_GE(vessel.column - outer, 0);
      EXPECT_LE(vessel.column + outer, 511);
      // A limit of 0.3 pixels a frame allows at most 9 pixels a second. The flow test below
      // depends on it for its margin of 3 pixels.
      EXPECT_LE(std::hypot(vessel.row - previous[v].row, vessel.column - previous[v].column), 0.3);
      largestTravel = std::max(largestTravel, std::hypot(vessel.row - picture.VesselsAt(0)[v].row,
                                                         vessel.column - picture.VesselsAt(0)[v].column));
    }
    EXPECT_LE(vessels[0].row + vessels[0].radius + 3, 511) << "the largest vessel lies in the processed rows";
    // Ends at the first frame that fails, so one fault does not print up to 1800 similar messages.
    if (::testing::Test::HasFailure()) break;
    previous = vessels;
  }
  // Without this, vessels that stand still would pass the checks above.
  EXPECT_GT(largestTravel, 20);
}

TEST(SimulatedPictureTest, TenDopplerFramesFillTheLumensWithFlow) {
  SimulatedPicture picture(11);
  ScannerImaging doppler;
  doppler.imagingMode = 3;
  std::vector<unsigned char> info(SimulatedPicture::kInfoBytes), bits(static_cast<size_t>(kWidth) * kHeight);
  // Holds, for each pixel, in how many of the ten frames it was coloured.
  std::vector<int> counts(1024 * 512, 0);
  for (int frame = 100; frame < 110; ++frame) {
    picture.Render(doppler, frame, frame / 30.0, info.data(), bits.data());
    for (int r = 0; r < 1024; ++r)
      for (int c = 0; c < 512; ++c) counts[r * 512 + c] += IsColoured(PaletteEntry(info, DisplayPixel(bits, r, c)));
  }
  // Over ten frames a vessel moves under 3 px: its lumen less that margin is always inside.
  int inside = 0, reaching = 0, outsideCounted = 0;
  // Taken at the first of the ten frames. Nine steps of at most 0.3 pixels come to 2.7, which the
  // margin of 3 covers.
  const std::vector<SimulatedVessel> vessels = picture.VesselsAt(100 / 30.0);
  for (int r = 0; r < 1024; ++r) {
    for (int c = 0; c < 512; ++c) {
      bool inLumen = false, nearVessel = false;
      for (const SimulatedVessel& v : vessels) {
        const double distance = std::hypot(r - v.row, c - v.column);
        // With a radius of 40, pixels closer than 37 count as inside and those from 43 outwards as
        // outside. The ring between belongs to neither, since the moving edge may cross it.
        inLumen |= distance < v.radius - 3;
        nearVessel |= distance < v.radius + 3;
      }
      if (inLumen) {
        ++inside;
        // A pixel passes if it was coloured in at least eight of the ten frames, so gaps in two of
        // them are tolerated.
        reaching += counts[r * 512 + c] >= 8;
      } else if (!nearVessel) {
        outsideCounted += counts[r * 512 + c] >= 8;
      }
    }
  }
  EXPECT_GT(reaching, inside * 95 / 100);
  EXPECT_EQ(outsideCounted, 0) << "noise and flashes never last eight frames";
}

}  // namespace
