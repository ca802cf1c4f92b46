// The frame event: palette expansion into the complemented display buffer and the
// FrameProcessor, the frames it must not read, and the order of the per-frame steps.
#include "display/Display.h"
#include "processing/FrameProcessor.h"
#include "base/FrameSpacing.h"
#include "sources/simulated/SimulatedPicture.h"
#include "support/RecordingControls.h"
#include "support/TestSupport.h"
#include "support/VectorPaths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Tells presence only: a folder counts as well as a file, and a relative path is looked up from
// the current working directory.
bool Exists(const char* path) {
  struct stat info;
  return stat(path, &info) == 0;
}

// A frame as the receiver hands it over: header + palette, and the pixel rows.
struct Frame {
  // 40 header bytes, then 256 palette entries of 4 bytes. Entry k therefore starts at byte 40 + 4
  // * k, which is where SetPalette writes.
  std::vector<unsigned char> info = std::vector<unsigned char>(40 + 256 * 4, 0);
  std::vector<unsigned char> bits;

  // The header has to be copied into info before the pixel rows are allocated, because RowBytes
  // reads width and depth back from there. A negative height (top-down rows) counts by its
  // magnitude. The palette starts as a gray ramp, so a pixel byte is its own gray level until a
  // test changes an entry.
  Frame(int width, int height, int bitCount = 8) {
    BITMAPINFOHEADER header{};
    header.biSize = 40;
    header.biWidth = width;
    header.biHeight = height;
    header.biPlanes = 1;
    header.biBitCount = static_cast<uint16_t>(bitCount);
    std::memcpy(info.data(), &header, 40);
    for (int k = 0; k < 256; ++k) SetPalette(k, k, k, k);
    bits.assign(static_cast<size_t>(RowBytes()) * std::abs(height), 0);
  }
  // 8-bit rows are biWidth bytes apart; 24-bit rows are padded to 4 bytes.
  long RowBytes() const {
    const BITMAPINFOHEADER& header = *reinterpret_cast<const BITMAPINFOHEADER*>(info.data());
    // For 24 bits, 550 pixels make 1650 bytes, and (1650 + 3) / 4 * 4 = 1652; 640 pixels make
    // 1920, already a multiple of 4. An 8-bit row of 550 stays at 550 bytes without padding.
    return header.biBitCount == 24 ? (header.biWidth * 3L + 3) / 4 * 4 : header.biWidth * (header.biBitCount / 8L);
  }
  void SetPalette(int k, int blue, int green, int red) {
    unsigned char* entry = &info[40 + 4 * k];
    entry[0] = blue; entry[1] = green; entry[2] = red; entry[3] = 0;
  }
};

// Each test builds a Frame and passes it to Deliver, which runs one frame event; the results are
// then read from the display buffer, the frameProcessor images and flags, and the recorded control
// calls. SetUp turns saving and detection off, so a test that wants either must switch it on
// itself.
class FrameArrivalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    controlHost.m_DisplayBuffer = buffer.data();
    controlHost.m_FrameProcessor = frameProcessor;
    controlHost.m_NewFrame = false;
    frameProcessor->m_SaveFrames = false;
    frameProcessor->m_DetectVessels = false;
  }
  // The control answers carry the buffer addresses as plain integers, so the frame must stay alive
  // until the event returns. The call record is cleared just before the event, which lets tests
  // compare the whole list with what this one frame caused.
  void Deliver(const Frame& frame) {
    controls.receiver->Answer(DISPID_GetFrameBitmapInfo, VARIANT::Long(reinterpret_cast<long>(frame.info.data())));
    controls.receiver->Answer(DISPID_GetFrameBits, VARIANT::Long(reinterpret_cast<long>(frame.bits.data())));
    controls.receiver->Answer(DISPID_GetFrameAcquisitionTime, VARIANT::Text("22:30:01.250"));
    controls.calls.clear();
    controlHost.OnFrameArrived();
  }
  // Channel 0 is the complement of red, 1 of green and 2 of blue, the reverse of the blue, green,
  // red order in the frame.
  int Display(int row, int column, int channel) const { return buffer[3 * (512 * row + column) + channel]; }

  ScratchFolder folder;
  RecordingControls controls;
  // The fill value 7 marks bytes that no transfer has written. The host keeps a raw pointer to
  // this storage, so tests refill the vector in place and never resize it.
  std::vector<unsigned char> buffer = std::vector<unsigned char>(kDisplayBufferBytes, 7);
};

TEST_F(FrameArrivalTest, GrayFrameIsComplementedInTheDisplayAndPlainInTheImages) {
  Frame frame(640, 1040);
  std::memset(frame.bits.data(), 90, frame.bits.size());
  Deliver(frame);
  for (size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 255 - 90) << i;
  EXPECT_FALSE(frameProcessor->m_FrameHasColor);
  EXPECT_EQ(frameProcessor->m_GrayImage->GetPixel({{511, 511}}), 90);
  EXPECT_STREQ(frameProcessor->m_AcquisitionTime, "22:30:01.250");
  EXPECT_TRUE(controlHost.m_NewFrame);
}

TEST_F(FrameArrivalTest, PaletteChannelsKeepTheirPlaces) {
  Frame frame(640, 1024);
  frame.SetPalette(200, 10, 20, 30);  // blue, green, red
  // Row 3, column 5 of the shown picture: the first 38 pixels of each row are skipped, so the byte
  // is 38 + 1920 + 5 = 1963.
  frame.bits[38 + 640 * 3 + 5] = 200;
  Deliver(frame);
  EXPECT_EQ(Display(3, 5, 0), 225);
  EXPECT_EQ(Display(3, 5, 1), 235);
  EXPECT_EQ(Display(3, 5, 2), 245);
  // The image index is column first, then row, and the pixel is red, green, blue; the display
  // holds the same pixel as 225, 235, 245.
  EXPECT_EQ(frameProcessor->m_ColorImage->GetPixel({{5, 3}}),
            (itk::RGBPixel<unsigned char>(std::array<unsigned char, 3>{30, 20, 10}.data())));
  EXPECT_TRUE(frameProcessor->m_FrameHasColor);
}

TEST_F(FrameArrivalTest, RowsFollowTheHeaderWidthFromByte38) {
  // 550 is the narrowest width that can be taken: 38 skipped plus 512 shown. Its last shown pixel,
  // 38 + 550 * 1023 + 511 = 563199, is the very last byte of the frame.
  for (int width : {640, 550}) {
    SCOPED_TRACE(width);
    Frame frame(width, -1024);  // top-down rows are taken in stored order just the same
    // i * 7 alone repeats every 256 bytes, so rows 1280 bytes apart would look alike and a wrong
    // row could pass. The i / 251 term shifts the pattern and tells them apart.
    for (size_t i = 0; i < frame.bits.size(); ++i) frame.bits[i] = static_cast<unsigned char>(i * 7 + i / 251);
    Deliver(frame);
    for (int r = 0; r < 1024; ++r)
      for (int c = 0; c < 512; ++c)
        ASSERT_EQ(Display(r, c, 1), 255 - frame.bits[38 + static_cast<size_t>(width) * r + c]) << r << "," << c;
  }
}

TEST_F(FrameArrivalTest, TrueColourFramesKeepEveryChannelAndPaddedRows) {
  for (int width : {640, 550}) {  // 550 x 3 bytes are padded to 1652 a row
    SCOPED_TRACE(width);
    Frame frame(width, -1024, 24);
    const long rowBytes = frame.RowBytes();
    for (size_t i = 0; i < frame.bits.size(); ++i) frame.bits[i] = static_cast<unsigned char>(i * 7 + i / 251);
    Deliver(frame);
    EXPECT_TRUE(frameProcessor->m_FrameHasColor);
    for (int r = 0; r < 1024; ++r)
      for (int c = 0; c < 512; ++c) {
        // The skip is 38 pixels, not 38 bytes, so in a 24-bit row the first shown pixel starts at
        // byte 114.
        const unsigned char* bgr = &frame.bits[rowBytes * r + 3 * (38 + c)];
        ASSERT_EQ(Display(r, c, 0), 255 - bgr[2]) << r << "," << c;
        ASSERT_EQ(Display(r, c, 1), 255 - bgr[1]) << r << "," << c;
        ASSERT_EQ(Display(r, c, 2), 255 - bgr[0]) << r << "," << c;
        // The display shows all 1024 rows, but the images hold only the first 512, so lower rows
        // have no stored pixel to compare.
        if (r >= 512) continue;
        const itk::RGBPixel<unsigned char> stored = frameProcessor->m_ColorImage->GetPixel({{c, r}});
        ASSERT_EQ(stored[0], bgr[2]) << r << "," << c;
        ASSERT_EQ(stored[1], bgr[1]) << r << "," << c;
        ASSERT_EQ(stored[2], bgr[0]) << r << "," << c;
        // The gray level is the plain mean of the three channels with the remainder dropped: 10,
        // 20 and 31 give 20.
        ASSERT_EQ(frameProcessor->m_GrayImage->GetPixel({{c, r}}), (bgr[0] + bgr[1] + bgr[2]) / 3) << r << "," << c;
      }
  }
}

TEST_F(FrameArrivalTest, FramesThatCannotBeReadLeaveTheBufferButStillComplete) {
  struct Case { const char* name; int width, height, bitCount; };
  // Each case breaks one condition and meets the others: a depth other than 8 or 24, a width below
  // 38 + 512 = 550, or fewer than 1024 rows by magnitude.
  const Case cases[] = {{"16-bit", 640, 1040, 16}, {"narrow 24-bit", 549, 1040, 24}, {"narrow", 549, 1040, 8},
                        {"short", 640, 1023, 8}, {"short top-down", 640, -1000, 8}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::fill(buffer.begin(), buffer.end(), 7);
    controlHost.m_NewFrame = false;
    Frame frame(c.width, c.height, c.bitCount);
    // If such a frame were taken by mistake, a byte of 1 would show as 254, which cannot be
    // confused with the 7 in the buffer.
    std::memset(frame.bits.data(), 1, frame.bits.size());
    Deliver(frame);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 7; }));
    EXPECT_TRUE(controlHost.m_NewFrame);
    EXPECT_STREQ(frameProcessor->m_AcquisitionTime, "22:30:01.250");
    // The full call sequence must still run for a rejected frame, with the same last call as for a
    // frame that is taken.
    EXPECT_EQ(controls.CallStrings(), (std::vector<std::string>{"receiver 5()", "receiver 6()", "receiver 12()", "receiver 4()"}));
  }
  // No frame at all.
  controls.receiver->Answer(DISPID_GetFrameBitmapInfo, VARIANT::Long(0));
  // The event is raised directly here, because Deliver would replace the zero answer with a real
  // header address.
  controls.calls.clear();
  controlHost.OnFrameArrived();
  EXPECT_EQ(controls.calls.back().ToString(), "receiver 4()");
}

// Only the first 512 rows are stored as images, but the whole frame decides whether it holds
// colour (the Doppler accumulation counts only coloured frames' pixels).
// The spacing other parts read is that of the frame in the display buffer: set by every frame
// taken (unknown included), kept by a frame that is not.
TEST_F(FrameArrivalTest, LastFrameSpacingIsTheTakenFramesHeaderResolution) {
  Frame known(640, -1040);
  BITMAPINFOHEADER* header = reinterpret_cast<BITMAPINFOHEADER*>(known.info.data());
  // Pixels per metre become millimetres per pixel: 1000 / 4000 = 0.25 across and 1000 / 5000 = 0.2
  // down.
  header->biXPelsPerMeter = 4000;
  header->biYPelsPerMeter = 5000;
  Deliver(known);
  EXPECT_EQ(LastFrameSpacing(), (FrameSpacing{0.25, 0.2}));
  // 500 is below the 550 pixels a row needs, so the spacing of the previous frame has to survive.
  Deliver(Frame(500, -1040));  // too narrow for the transfer: not taken
  EXPECT_EQ(LastFrameSpacing(), (FrameSpacing{0.25, 0.2}));
  Deliver(Frame(640, -1040));  // no resolution: unknown
  EXPECT_FALSE(LastFrameSpacing().Known());
  EXPECT_EQ(LastFrameSpacing(), FrameSpacing{});
}

TEST_F(FrameArrivalTest, ColourAnywhereInTheFrameMakesItColoured) {
  struct Place { int row, column; };
  // The places straddle the storage limit: row 511 is the last one kept in the images, row 512 the
  // first that is only shown, and (1023, 511) is the last shown pixel.
  for (const Place& at : {Place{0, 0}, Place{511, 511}, Place{512, 0}, Place{700, 300}, Place{1023, 511}}) {
    SCOPED_TRACE(std::to_string(at.row) + "," + std::to_string(at.column));
    Frame frame(640, 1024);
    frame.SetPalette(200, 10, 20, 30);
    frame.bits[38 + 640 * at.row + at.column] = 200;
    Deliver(frame);
    EXPECT_TRUE(frameProcessor->m_FrameHasColor);
  }
  // An all-gray frame after coloured ones shows that the flag is decided afresh for each frame and
  // does not stick.
  Deliver(Frame(640, 1024));
  EXPECT_FALSE(frameProcessor->m_FrameHasColor);
}

class FrameArrivalPathTest : public OnVectorPath<FrameArrivalTest> {};

// The event against the plain per-pixel transfer (a palette look-up, the complement into the
// display, one PutPixel per pixel), every byte, on each vector path: display buffer, colour and
// gray images, colour flag. Images of other sizes make rows that are only partly stored.
TEST_P(FrameArrivalPathTest, MatchesThePerPixelReferenceByteForByte) {
  // Both buffers are sized from the picture's own constants before Render writes through the raw
  // pointers.
  const auto simulated = [](short mode, long number) {
    Frame frame(SimulatedPicture::kWidth, SimulatedPicture::kHeight);
    frame.info.resize(SimulatedPicture::kInfoBytes);
    frame.bits.resize(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
    ScannerImaging imaging;
    imaging.imagingMode = mode;
    SimulatedPicture(11).Render(imaging, number, number / 30.0, frame.info.data(), frame.bits.data());
    return frame;
  };
  // The seed depends only on the arguments, so a failing frame can be reproduced. The top palette
  // entries get unequal channels: k = 1 gives entry 254 blue 1, green 2, red 4. With 0 colours the
  // palette stays gray.
  const auto random = [](int width, int bitCount, int colours) {
    Frame frame(width, -1024, bitCount);
    std::mt19937 generator(static_cast<unsigned>(width * bitCount + colours));
    for (unsigned char& b : frame.bits) b = static_cast<unsigned char>(generator());
    for (int k = 0; k < colours; ++k) frame.SetPalette(255 - k, k, 2 * k, 3 * k + 1);
    return frame;
  };
  // A gray frame whose palette holds colour, and colour only in the last pixel.
  Frame colourPaletteGrayFrame = simulated(0, 4);
  Frame lastPixelColoured = simulated(0, 4);
  // With every pixel at 17, the one byte set to 250 below is the only use of the coloured entry. A
  // transfer that stops its colour check before the end of the last row would miss it.
  std::fill(lastPixelColoured.bits.begin(), lastPixelColoured.bits.end(), 17);
  lastPixelColoured.SetPalette(250, 1, 2, 3);
  colourPaletteGrayFrame.SetPalette(250, 1, 2, 3);
  lastPixelColoured.bits[38 + static_cast<size_t>(SimulatedPicture::kWidth) * 1023 + 511] = 250;
  Frame grayTrueColour = random(550, 24, 0);
  for (int r = 0; r < 1024; ++r)
    for (int col = 0; col < 550; ++col) {
      // Green and red are set to blue for all 550 pixels, but the two padding bytes of each row
      // stay random and must not count as colour.
      unsigned char* bgr = &grayTrueColour.bits[grayTrueColour.RowBytes() * r + 3 * col];
      bgr[1] = bgr[2] = bgr[0];
    }

  struct Case { const char* name; const Frame* frame; int imageWidth, imageHeight; bool coloured; };
  const Frame bMode = simulated(0, 3), doppler = simulated(3, 12), palette550 = random(550, 8, 40),
              trueColour640 = random(640, 24, 0), trueColour550 = random(550, 24, 0);
  // Sizes are chosen for their ends: 300 x 301 is 90300 pixels, 176 full rows of 512 plus 188, so
  // storage stops inside a row. 700 x 749 is 524300, 12 more than the 524288 pixels of a frame, so
  // the tail must keep its old bytes.
  const Case cases[] = {
      {"B-mode", &bMode, 512, 512, false},
      {"Doppler", &doppler, 512, 512, true},
      {"colour palette, gray frame", &colourPaletteGrayFrame, 512, 512, false},
      {"colour in the last pixel", &lastPixelColoured, 512, 512, true},
      {"8-bit 550 wide", &palette550, 512, 512, true},
      {"24-bit 640 wide", &trueColour640, 512, 512, true},
      {"24-bit 550 wide, padded rows", &trueColour550, 512, 512, true},
      {"24-bit gray", &grayTrueColour, 512, 512, false},
      {"Doppler, images of 300 x 301", &doppler, 300, 301, true},
      {"24-bit, images of 1 x 1", &trueColour640, 1, 1, true},
      {"8-bit, images of 700 x 700", &palette550, 700, 700, true},
      {"8-bit, images larger than the frame", &palette550, 700, 749, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Frame& frame = *c.frame;
    const BITMAPINFOHEADER& header = *reinterpret_cast<const BITMAPINFOHEADER*>(frame.info.data());
    // Two processors of the same size start from identical contents, one fed by the event and one
    // by PutPixel, so any later difference comes from the transfer.
    FrameProcessor event(c.imageWidth, c.imageHeight), reference(c.imageWidth, c.imageHeight);
    for (FrameProcessor* images : {&event, &reference}) {
      // Yesterday's frame in the images: every byte the transfer must replace, or keep.
      std::fill_n(images->m_GrayImage->GetBufferPointer(), c.imageWidth * c.imageHeight, 99);
      std::fill_n(reinterpret_cast<unsigned char*>(images->m_ColorImage->GetBufferPointer()), 3 * c.imageWidth * c.imageHeight, 98);
      // Starting from true means that the gray cases pass only if the flag is really cleared.
      images->m_FrameHasColor = true;
    }
    std::vector<unsigned char> expected(kDisplayBufferBytes, 7);
    reference.BeginFrame("22:30:01.250");
    // PutPixel takes no position, so the order of the calls decides where a pixel lands: row by
    // row, left to right, after BeginFrame.
    for (int r = 0; r < 1024; ++r)
      for (int col = 0; col < 512; ++col) {
        unsigned char red, green, blue;
        if (header.biBitCount == 8) {
          const unsigned char* entry = &frame.info[40 + 4 * frame.bits[38 + static_cast<size_t>(header.biWidth) * r + col]];
          red = entry[2], green = entry[1], blue = entry[0];
        } else {
          const unsigned char* bgr = &frame.bits[frame.RowBytes() * r + 3 * (38 + col)];
          red = bgr[2], green = bgr[1], blue = bgr[0];
        }
        unsigned char* shown = &expected[3 * (512 * r + col)];
        // Only the display gets the complement; the images receive the plain channels through
        // PutPixel.
        shown[0] = static_cast<unsigned char>(255 - red);
        shown[1] = static_cast<unsigned char>(255 - green);
        shown[2] = static_cast<unsigned char>(255 - blue);
        reference.PutPixel(red, green, blue);
      }
    controlHost.m_FrameProcessor = &event;
    Deliver(frame);
    // The host is pointed back before the first ASSERT, since a failing one leaves the test at
    // once and event is destroyed with the loop body.
    controlHost.m_FrameProcessor = frameProcessor;
    ASSERT_EQ(buffer, expected);
    // The reference is checked against the listed value too, so an error shared by both paths
    // would not go unnoticed.
    EXPECT_EQ(reference.m_FrameHasColor, c.coloured);
    EXPECT_EQ(event.m_FrameHasColor, reference.m_FrameHasColor);
    EXPECT_EQ(event.FramePixelsStored(), reference.FramePixelsStored());
    const size_t pixels = static_cast<size_t>(c.imageWidth) * c.imageHeight;
    const unsigned char* eventColor = reinterpret_cast<const unsigned char*>(event.m_ColorImage->GetBufferPointer());
    const unsigned char* referenceColor = reinterpret_cast<const unsigned char*>(reference.m_ColorImage->GetBufferPointer());
    EXPECT_TRUE(std::equal(eventColor, eventColor + 3 * pixels, referenceColor));
    EXPECT_TRUE(std::equal(event.m_GrayImage->GetBufferPointer(), event.m_GrayImage->GetBufferPointer() + pixels,
                           reference.m_GrayImage->GetBufferPointer()));
  }
}

INSTANTIATE_VECTOR_PATHS(FrameArrivalPathTest);

TEST_F(FrameArrivalTest, TenthDopplerFrameSwitchesToBModeThenDetects) {
  Frame frame(640, 1040);
  struct Case { int countBefore; bool switches; };
  // A count of 8 becomes 9 and nothing happens; 9 becomes 10 and triggers the switch. The quiet
  // case must come first, because the threshold file left by the other would fail its check that
  // no file exists.
  for (const Case& c : {Case{8, false}, Case{9, true}}) {
    SCOPED_TRACE(c.countBefore);
    frameProcessor->ResetDoppler();
    // Set after ResetDoppler, so that the chosen count is the one the event starts from.
    frameProcessor->m_DopplerFrameCount = c.countBefore;
    frameProcessor->m_DetectVessels = true;
    ConsoleCapture console;
    // What the detection had said when the scanner was told to switch.
    std::string saidAtSwitch = "no switch";
    // The handler runs inside the event and copies the console text at that moment, which is how
    // the order of switch and detection becomes visible.
    controls.automate->m_Handler = [&](DISPID, const std::vector<VARIANT>&) {
      saidAtSwitch = console.Text();
      return VARIANT::Bool(true);
    };
    Deliver(frame);
    EXPECT_EQ(frameProcessor->m_DopplerFrameCount, c.countBefore + 1);
    // Detection is a single request: the flag drops once the tenth frame has used it, and stays
    // set while the count is still short.
    EXPECT_EQ(frameProcessor->m_DetectVessels, !c.switches);
    std::vector<std::string> expected = {"receiver 5()", "receiver 6()", "receiver 12()"};
    // The switch falls after the three reads of the frame and before the closing receiver call.
    if (c.switches) expected.push_back("automate 58(0)");
    expected.push_back("receiver 4()");
    EXPECT_EQ(controls.CallStrings(), expected);
    // The detection ran in this event, after the switch.
    EXPECT_EQ(console.Text().find("Number of vessels found = 0") != std::string::npos, c.switches) << console.Text();
    // An empty text at the switch means that the detection had not reported yet; the vessel count
    // appears only later in the same event.
    EXPECT_EQ(saidAtSwitch, c.switches ? "" : "no switch");
    EXPECT_EQ(Exists("binaryThreshold.tif"), c.switches);
  }
}

}  // namespace
