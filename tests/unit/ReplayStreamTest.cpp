// The replay source through the scanner controls, as the viewer takes its frames: each recorded
// frame arrives in the frame form the geometry rule gives, with its recorded time, in order and
// looping; frames that cannot be read mid-replay are counted as rejected; the counts line.
#include "platform/MessagePump.h"
#include "scanner/InvisibleDialog.h"
#include "sources/FrameForms.h"
#include "sources/replay/ReplaySource.h"
#include "support/SequenceFixtures.h"
#include "support/StreamDialog.h"
#include "support/TestSupport.h"
#include "support/ToolFixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace {

using fixtures::DiscSequence;
using fixtures::Layout;

std::unique_ptr<IControlObject> CreateReplayControl(REFCLSID clsid) {
  return CreateSourceControl(clsid, &MakeReplaySource);
}

struct TakenFrame {
  int bitCount = 0;
  std::vector<unsigned char> bits;
  FrameSpacing spacing;  // what its header says
};

// The replay source's two controls, keeping the frames by their acquisition time.
class ReplayDialog : public StreamDialog {
 public:
  ReplayDialog() : StreamDialog(&CreateReplayControl) {}

  std::map<std::string, TakenFrame> m_Frames;  // by acquisition time
  std::vector<std::string> m_Order;            // acquisition times as they came

 protected:
  void TakeFrame(const BITMAPINFOHEADER& info, const unsigned char* bits) override {
    TakenFrame& frame = m_Frames[m_AcquisitionTime];
    frame.bitCount = info.biBitCount;
    frame.bits.assign(bits, bits + info.biSizeImage);
    frame.spacing = SpacingOfBitmap(info);
    m_Order.push_back(m_AcquisitionTime);
  }
};

// The bytes of display pixel (frame row, display column) in a taken frame.
const unsigned char* Pixel(const TakenFrame& frame, int row, int column) {
  const size_t rowBytes = frame.bitCount == 8 ? FrameForm::kFrameWidth : FrameForm::kRowBytes24;
  const size_t bytes = frame.bitCount / 8;
  return &frame.bits[row * rowBytes + (FrameForm::kFirstShownColumn + column) * bytes];
}

// Where the geometry rule puts image point (x, y) of a 64 x 48 image: scale min(1024 / 48,
// 512 / 64) = 8, the image's 512 columns fill the display, from frame row 0.
int RowOf(double y) { return static_cast<int>(std::lround((y + 0.5) * 8 - 0.5)); }
int ColumnOf(double x) { return static_cast<int>(std::lround((x + 0.5) * 8 - 0.5)); }

// Milliseconds from "hh:mm:ss.mmm" first to later (across a midnight of the log's clock).
long MillisecondsBetween(const std::string& first, const std::string& later) {
  auto of = [](const std::string& t) {
    return ((std::stol(t.substr(0, 2)) * 60 + std::stol(t.substr(3, 2))) * 60 + std::stol(t.substr(6, 2))) * 1000 +
           std::stol(t.substr(9, 3));
  };
  return ((of(later) - of(first)) % 86400000 + 86400000) % 86400000;
}

// Recorded times become times of the log's clock: frame 0 (always shown: pacing waits until it is
// taken) gets the time it was handed over, every later frame that plus its recorded offset, and
// each pass continues after the last plus one mean frame period, so times only increase.
TEST(ReplayStreamTest, EachFrameArrivesWhereTheGeometryRuleSaysWithItsRecordedOffsetAndLoopsForwards) {
  for (int components : {1, 3}) {
    SCOPED_TRACE(components == 1 ? "gray" : "RGB");
    ScratchFolder folder;
    DiscSequence sequence;
    sequence.components = components;
    sequence.seconds = {3600.0, 3600.05, 3600.1, 3600.15};
    fixtures::Write(sequence, components == 1 ? Layout::kMhaZlib : Layout::kSlicerSeqNrrd,
                    components == 1 ? "disc.mha" : "disc.seq.nrrd");
    ScopedSettings settings;
    settings.Set("QUILLON_REPLAY", components == 1 ? "disc.mha" : "disc.seq.nrrd");
    const long pass = 200;  // ms: 150 recorded, then the mean period of 50
    ConsoleCapture console;
    {
      ReplayDialog dialog;
      const std::string before = AcquisitionTimeText(std::chrono::system_clock::now());
      ASSERT_TRUE(dialog.StartStream()) << console.Text();
      // Frames into the second pass.
      ASSERT_TRUE(dialog.PumpUntil([&] {
        return !dialog.m_Order.empty() && MillisecondsBetween(dialog.m_Order.front(), dialog.m_Order.back()) >= pass + 100;
      })) << dialog.m_Order.size();
      dialog.Close();
      const std::string first = dialog.m_Order.front();
      EXPECT_LT(MillisecondsBetween(before, first), 10000) << "a time of the log's clock: " << before << " " << first;
      std::set<int> seen;
      for (size_t i = 0; i < dialog.m_Order.size(); ++i) {
        const std::string& time = dialog.m_Order[i];
        SCOPED_TRACE(time);
        const long offset = MillisecondsBetween(first, time);
        if (i > 0) {
          EXPECT_GT(offset, MillisecondsBetween(first, dialog.m_Order[i - 1])) << "times increase";
        }
        ASSERT_EQ(offset % 50, 0);
        const int k = static_cast<int>(offset % pass / 50);
        seen.insert(k);
        const TakenFrame& frame = dialog.m_Frames[time];
        ASSERT_EQ(frame.bitCount, components == 1 ? 8 : 24);
        for (int other = 0; other < 4; ++other) {
          const unsigned char* p = Pixel(frame, RowOf(sequence.CentreY(other)), ColumnOf(sequence.CentreX(other)));
          if (components == 1) {
            EXPECT_EQ(p[0], other == k ? 255 : 0) << "disc of frame " << other;
          } else {  // blue, green, red
            EXPECT_EQ(p[2], other == k ? 255 : 0) << "disc of frame " << other;
            EXPECT_EQ(p[0], other == k ? 0 : 60) << "disc of frame " << other;
          }
        }
        // Beyond the image's 384 rows the frame is black.
        EXPECT_EQ(Pixel(frame, 400, 256)[0], 0);
      }
      EXPECT_TRUE(seen.count(0)) << "frame 0 is shown";
    }
    const std::string text = console.Text();
    std::smatch counts;
    ASSERT_TRUE(std::regex_search(text, counts, std::regex("Replay source: ([0-9]+) frames, ([0-9]+) dropped, loop ([0-9]+)\n")))
        << text;
    EXPECT_GE(std::stol(counts[1]), 5);
    EXPECT_GE(std::stol(counts[3]), 2);
  }
}

// Without a loop every frame is shown from frame 0 on, however late the viewer takes the first.
TEST(ReplayStreamTest, WithoutLoopEveryFrameFromTheFirstIsShownAndTheLastStays) {
  ScratchFolder folder;
  DiscSequence sequence;
  sequence.seconds = {0.0, 0.02, 0.04, 0.06};
  fixtures::Write(sequence, Layout::kPlusNrrdGzip, "once.nrrd");
  ScopedSettings settings;
  settings.Set("QUILLON_REPLAY", "once.nrrd");
  settings.Set("QUILLON_REPLAY_LOOP", "0");
  ConsoleCapture console;
  {
    ReplayDialog dialog;
    ASSERT_TRUE(dialog.StartStream());
    // The viewer is slow to come up: frame 0 waits for it.
    SourceCounts counts;
    for (int i = 0; i < 2000 && !(GetSourceCounts(&counts) && counts.produced > 0); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(GetSourceCounts(&counts));
    EXPECT_EQ(counts.produced, 1) << "pacing waits for the first take";
    ASSERT_TRUE(dialog.PumpUntil([&] { return GetSourceCounts(&counts) && counts.produced == 4; }));
    // Two more passes' time: nothing new comes.
    for (int i = 0; i < 10; ++i) PumpThreadMessages(20);
    ASSERT_TRUE(GetSourceCounts(&counts));
    EXPECT_EQ(counts.produced, 4);
    ASSERT_FALSE(dialog.m_Order.empty());
    EXPECT_EQ(MillisecondsBetween(dialog.m_Order.front(), dialog.m_Order.back()), 60);
    const TakenFrame& first = dialog.m_Frames[dialog.m_Order.front()];
    EXPECT_EQ(Pixel(first, RowOf(sequence.CentreY(0)), ColumnOf(sequence.CentreX(0)))[0], 255) << "frame 0";
    dialog.Close();
  }
  EXPECT_NE(console.Text().find("Replay source: 4 frames, "), std::string::npos) << console.Text();
  EXPECT_NE(console.Text().find(" dropped, loop 1\n"), std::string::npos) << console.Text();
}

TEST(ReplayStreamTest, FramesThatCannotBeReadMidReplayAreCountedRejectedAndSkipped) {
  ScratchFolder folder;
  DiscSequence sequence;
  // A second before the frames that go: the file is cut while the first two play, however
  // busy the machine.
  sequence.seconds = {0.0, 0.02, 1.0, 1.02};
  fixtures::Write(sequence, Layout::kMhdRaw, "cut.mhd");
  ScopedSettings settings;
  settings.Set("QUILLON_REPLAY", "cut.mhd");
  ConsoleCapture console;
  ReplayDialog dialog;
  ASSERT_TRUE(dialog.StartStream());
  ASSERT_TRUE(dialog.PumpUntil([&] { return !dialog.m_Order.empty(); }));
  // The data file loses its last two frames while it plays.
  ASSERT_EQ(truncate("cut.mhd.raw", 2 * 64 * 48), 0);
  SourceCounts counts;
  ASSERT_TRUE(dialog.PumpUntil([&] { return GetSourceCounts(&counts) && counts.rejected >= 4; }));
  const size_t shown = dialog.m_Order.size();
  ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.m_Order.size() > shown + 2; }));
  // Passes of 80 ms (60 recorded, then the mean period): only frames 0 and 1 come.
  for (const std::string& time : dialog.m_Order) {
    const long offset = MillisecondsBetween(dialog.m_Order.front(), time) % 80;
    EXPECT_TRUE(offset == 0 || offset == 20) << time;
  }
  EXPECT_NE(console.Text().find("Replay source: frame 2 of cut.mhd cannot be read ("), std::string::npos) << console.Text();
}

// The run log's side: records arrive on the source's own thread, as they happen.
std::mutex recordsMutex;
std::vector<std::string> records;
void KeepRecord(const std::string& record) {
  std::lock_guard<std::mutex> lock(recordsMutex);
  records.push_back(record);
}
size_t RecordCount(const std::string& record) {
  std::lock_guard<std::mutex> lock(recordsMutex);
  return static_cast<size_t>(std::count(records.begin(), records.end(), record));
}

// A file of which no frame can be shown is named with the reason, on the console and in the log,
// and the source ends at once, whatever the loop: a video cut short behind its header, a
// recording whose data goes after it was opened.
TEST(ReplayStreamTest, AFileThatYieldsNoFrameIsNamedWithTheReasonAndEnds) {
  struct Case {
    const char* file;
    const char* make;    // the ffmpeg command that writes it, or nullptr for the disc recording
    const char* reason;  // nullptr: the one frame 0 was named with
  } cases[] = {
      // Its index first (+faststart), so that it opens; 10 % of it holds no whole frame.
      {"cut.mp4",
       "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=25 -frames:v 50 -c:v libx264 -pix_fmt yuv420p "
       "-movflags +faststart whole.mp4 && head -c $(( $(stat -c %s whole.mp4) / 10 )) whole.mp4 > cut.mp4",
       "it ends before its first whole frame"},
      {"gone.mhd", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ScratchFolder folder;
    std::string output;
    if (c.make) {
      ASSERT_TRUE(toolfixtures::RunTool(c.make, &output)) << output;
    } else {
      fixtures::Write(DiscSequence{}, Layout::kMhdRaw, c.file);
    }
    ScopedSettings settings;
    settings.Set("QUILLON_REPLAY", c.file);
    ConsoleCapture console;
    SetSourceRecordWriter(&KeepRecord);
    {
      ReplayDialog dialog;
      if (!c.make) {
        ASSERT_EQ(truncate("gone.mhd.raw", 0), 0);  // after the recording was opened
      }
      ASSERT_TRUE(dialog.StartStream()) << console.Text();
      ASSERT_TRUE(dialog.PumpUntil([] {
        SourceLink link;
        return GetSourceLink(&link) && link == SourceLink::kEnded;
      })) << console.Text();
      dialog.Close();
      EXPECT_TRUE(dialog.m_Order.empty());
    }
    SetSourceRecordWriter(nullptr);
    const std::string text = console.Text();
    std::string reason = c.reason ? c.reason : "";
    std::smatch unread;
    if (!c.reason) {
      ASSERT_TRUE(std::regex_search(text, unread, std::regex("frame 0 of gone.mhd cannot be read \\((.+)\\); such frames")))
          << text;
      reason = unread[1];
    }
    const std::string line = "Replay source: " + std::string(c.file) + " yields no frame to show (" + reason + "); the replay ends";
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << text;
    EXPECT_EQ(RecordCount(line), 1u);
    EXPECT_NE(text.find("Replay source: 0 frames, 0 dropped, loop 1\n"), std::string::npos) << text;
  }
}

// A recording's spacing reaches the frames divided by the geometry rule's scale (8 for the
// 64 x 48 disc), once said on the console; 1 x 1 or none is unknown unless QUILLON_SPACING
// gives it.
// Pause holds the player at the frame shown; each step forward or back shows the next or the
// frame before (a recording reads it, a video decodes its way there from the start), and play
// goes on from there. The disc shows which frame each is.
TEST(ReplayStreamTest, PauseHoldsAndStepsShowTheNextAndTheFrameBefore) {
  for (const char* file : {"disc.mha", "disc.mkv"}) {
    SCOPED_TRACE(file);
    ScratchFolder folder;
    DiscSequence sequence;
    sequence.seconds = {0, 0.1, 0.2, 0.3, 0.4, 0.5};
    fixtures::Write(sequence, Layout::kMhaRaw, "disc.mha");
    if (std::string(file) == "disc.mkv") {
      toolfixtures::WriteBytes("disc.raw", sequence.AllFrames());
      ASSERT_TRUE(toolfixtures::RunTool("ffmpeg -loglevel error -f rawvideo -pix_fmt gray -s 64x48 -r 10 -i disc.raw -c:v ffv1 disc.mkv"));
    }
    ScopedSettings settings;
    settings.Set("QUILLON_REPLAY", file);
    ConsoleCapture console;
    ReplayDialog dialog;
    ASSERT_TRUE(dialog.StartStream()) << console.Text();
    PlayerPosition position;
    // The frame the newest taken frame shows, by its disc; -1 for none.
    const auto shownDisc = [&] {
      const TakenFrame& frame = dialog.m_Frames[dialog.m_Order.back()];
      for (int k = 0; k < sequence.Frames(); ++k)
        if (Pixel(frame, RowOf(sequence.CentreY(k)), ColumnOf(sequence.CentreX(k)))[0] > 200) return k;
      return -1;
    };
    ASSERT_TRUE(dialog.PumpUntilFrame([&] { return GetPlayerPosition(&position) && position.frame >= 2; }));
    ASSERT_TRUE(SendPlayerCommand(PlayerCommand::kPauseOrPlay));
    ASSERT_TRUE(GetPlayerPosition(&position));
    EXPECT_TRUE(position.paused);
    // A frame already on its way may still come; then the player holds.
    ASSERT_TRUE(dialog.PumpUntil([&] {
      GetPlayerPosition(&position);
      return !dialog.m_Order.empty() && shownDisc() == position.frame;
    }));
    long at = position.frame;
    for (PlayerCommand command : {PlayerCommand::kStepForward, PlayerCommand::kStepForward, PlayerCommand::kStepBack,
                                  PlayerCommand::kStepBack, PlayerCommand::kStepBack}) {
      const long wanted = command == PlayerCommand::kStepForward ? (at + 1) % sequence.Frames() : std::max(0L, at - 1);
      ASSERT_TRUE(SendPlayerCommand(command));
      EXPECT_TRUE(dialog.PumpUntilFrame([&] {
        GetPlayerPosition(&position);
        return position.frame == wanted && shownDisc() == wanted;
      })) << "from " << at << " to " << wanted << ", at " << position.frame << " showing " << shownDisc();
      EXPECT_TRUE(position.paused);
      EXPECT_NEAR(position.seconds, 0.1 * wanted, 1e-6);
      at = wanted;
    }
    EXPECT_EQ(position.frames, std::string(file) == "disc.mha" ? 6 : 0);  // a video's count is not known ahead
    // Play: the frames move on from there.
    ASSERT_TRUE(SendPlayerCommand(PlayerCommand::kPauseOrPlay));
    EXPECT_TRUE(dialog.PumpUntilFrame([&] {
      GetPlayerPosition(&position);
      return !position.paused && position.frame != at;
    }));
    dialog.Close();
    // Acquisition times ran forwards throughout, steps back included.
    for (size_t i = 1; i < dialog.m_Order.size(); ++i) EXPECT_LT(dialog.m_Order[i - 1], dialog.m_Order[i]);
  }
}

TEST(ReplayStreamTest, FramesCarryTheRecordingsSpacingOverTheScaleAndTheConsoleSaysIt) {
  struct Case {
    const char* name;
    Layout layout;
    const char* elementSpacing;  // replaces the fixture's "0.2 0.2 1" (MetaImage only)
    const char* setting;         // QUILLON_SPACING, or nullptr
    double x, y;                 // the frames' mm per pixel, 0: unknown
    const char* line;
  };
  const Case cases[] = {
      {"mha", Layout::kMhaZlib, nullptr, nullptr, 0.025, 0.025,
       "Replay source: spacing 0.2 x 0.2 mm, shown at 0.025 x 0.025 mm per buffer pixel\n"},
      // 6.4 x 14.4 mm at its true aspect: the full depth, square buffer pixels.
      {"mha across and down differ", Layout::kMhaRaw, "0.1 0.3 1", nullptr, 0.0140625, 0.0140625,
       "Replay source: spacing 0.1 x 0.3 mm, shown at 0.01406 x 0.01406 mm per buffer pixel\n"},
      {"slicer nrrd", Layout::kSlicerSeqNrrdGzip, nullptr, nullptr, 0.025, 0.025,
       "Replay source: spacing 0.2 x 0.2 mm, shown at 0.025 x 0.025 mm per buffer pixel\n"},
      {"plus nrrd without spacing", Layout::kPlusNrrd, nullptr, nullptr, 0, 0,
       "Replay source: spacing unknown (the recording gives none); frames carry no spacing"},
      {"1 x 1", Layout::kMhaRaw, "1 1 1", nullptr, 0, 0,
       "Replay source: spacing unknown (the recording gives 1 x 1 mm); frames carry no spacing"},
      {"1 x 1 and the setting", Layout::kMhaRaw, "1 1 1", "0.4,0.3", 0.05, 0.05,
       "Replay source: spacing 0.4 x 0.3 mm, shown at 0.05 x 0.05 mm per buffer pixel\n"},
      {"the setting leaves a known spacing", Layout::kMhaRaw, nullptr, "0.4,0.3", 0.025, 0.025,
       "Replay source: spacing 0.2 x 0.2 mm, shown at 0.025 x 0.025 mm per buffer pixel\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder folder;
    const std::string path = c.layout == Layout::kMhaRaw || c.layout == Layout::kMhaZlib ? "disc.mha" : "disc.nrrd";
    fixtures::Write(DiscSequence{}, c.layout, path);
    if (c.elementSpacing) fixtures::Edit(path, "ElementSpacing = 0.2 0.2 1", std::string("ElementSpacing = ") + c.elementSpacing);
    ScopedSettings settings;
    settings.Set("QUILLON_REPLAY", path);
    if (c.setting) settings.Set("QUILLON_SPACING", c.setting);
    ConsoleCapture console;
    {
      ReplayDialog dialog;
      ASSERT_TRUE(dialog.StartStream());
      ASSERT_TRUE(dialog.PumpUntil([&] { return dialog.m_Frames.size() == 4; }));
      dialog.Close();
      for (const auto& [time, frame] : dialog.m_Frames) {
        // Whole pixels per metre in the header: 1000 / mm, rounded.
        EXPECT_EQ(frame.spacing.x, c.x ? 1000.0 / std::round(1000.0 / c.x) : 0.0) << time;
        EXPECT_EQ(frame.spacing.y, c.y ? 1000.0 / std::round(1000.0 / c.y) : 0.0) << time;
      }
    }
    const std::string text = console.Text();
    const size_t said = text.find(c.line);
    EXPECT_NE(said, std::string::npos) << text;
    EXPECT_EQ(text.find("spacing", text.find('\n', said)), std::string::npos) << "said once: " << text;
  }
}

}  // namespace
