// The OpenIGTLink source's work per frame against plain copies of the same bytes, and the
// 24-bit frame event against the 8-bit one and the palette loop, each pair alternating in one
// run (FloorRatio): parse + CRC of an 820 x 616 RGB message, fitting gray and RGB images into
// the frame forms, and the whole receive + fit.
#include "processing/FrameProcessor.h"
#include "scanner/InvisibleDialog.h"
#include "shell/Globals.h"
#include "sources/FrameForms.h"
#include "sources/openigtlink/IgtlWire.h"
#include "sources/simulated/SimulatedPicture.h"
#include "FloorRatio.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

using namespace igtlwire;

const int kWidth = 820, kHeight = 616;

// An ultrasound-like image: speckled gray, a coloured disc in an RGB one.
std::vector<unsigned char> Picture(int components) {
  std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * components);
  std::mt19937 random(3);
  for (int r = 0; r < kHeight; ++r)
    for (int c = 0; c < kWidth; ++c) {
      unsigned char* p = &pixels[(static_cast<size_t>(r) * kWidth + c) * components];
      const unsigned char gray = static_cast<unsigned char>(40 + random() % 160);
      const bool disc = (r - 300) * (r - 300) + (c - 500) * (c - 500) < 50 * 50;
      for (int k = 0; k < components; ++k) p[k] = gray;
      if (disc && components == 3) p[0] = 230, p[1] = 40, p[2] = 40;
    }
  return pixels;
}

// A whole version-1 IMAGE message: header and body.
std::vector<unsigned char> Message(int components) {
  const std::vector<unsigned char> pixels = Picture(components);
  const std::string content = ImageContent(kWidth, kHeight, components, pixels.data(), 0.12);
  std::vector<unsigned char> message(kHeaderBytes + content.size());
  std::memcpy(message.data() + kHeaderBytes, content.data(), content.size());
  WriteHeader(message.data(), 1, "IMAGE", "Image", 0, message.data() + kHeaderBytes, content.size());
  return message;
}

// What the source does with a message in memory: header, CRC, content, image header.
bool Receive(const std::vector<unsigned char>& message, ImageView* image) {
  MessageHeader header;
  if (!ParseHeader(message.data(), &header)) return false;
  const unsigned char* body = message.data() + kHeaderBytes;
  if (Crc64(body, header.bodySize) != header.crc) return false;
  size_t offset = 0, size = 0;
  std::string reason;
  return ContentOfBody(header, body, &offset, &size, &reason) && ParseImage(body + offset, size, image, &reason);
}

void BM_IgtlReceive(benchmark::State& state) {
  const std::vector<unsigned char> message = Message(3);
  std::vector<unsigned char> copy(message.size());
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([&] {
      ImageView image;
      if (!Receive(message, &image)) state.SkipWithError("message not read");
      benchmark::DoNotOptimize(image.pixels);
    });
    ratio.Floor([&] {
      std::memcpy(copy.data(), message.data(), message.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
  }
  ratio.Report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(message.size()));
}
BENCHMARK(BM_IgtlReceive)->Unit(benchmark::kMicrosecond);

void Fit(benchmark::State& state, int components) {
  const std::vector<unsigned char> pixels = Picture(components);
  std::vector<unsigned char> copy(pixels.size());
  ImageFitter fitter;
  SourceFrame frame;
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([&] {
      fitter.Fit(pixels.data(), kWidth, kHeight, components, static_cast<long>(kWidth) * components, &frame);
      benchmark::DoNotOptimize(frame.bits.data());
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] {
      std::memcpy(copy.data(), pixels.data(), pixels.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
  }
  ratio.Report(state);
}
void BM_FitGray(benchmark::State& state) { Fit(state, 1); }
void BM_FitRgb(benchmark::State& state) { Fit(state, 3); }
BENCHMARK(BM_FitGray)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FitRgb)->Unit(benchmark::kMicrosecond);

// Receive + fit of one RGB message: work_cpu_us is the source's cost per frame (goal: 3 ms).
void BM_IgtlReceiveAndFitRgb(benchmark::State& state) {
  const std::vector<unsigned char> message = Message(3);
  std::vector<unsigned char> copy(message.size());
  ImageFitter fitter;
  SourceFrame frame;
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([&] {
      ImageView image;
      Receive(message, &image);
      fitter.Fit(image.pixels, image.width, image.height, image.components, image.width * 3L, &frame);
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] {
      std::memcpy(copy.data(), message.data(), message.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
  }
  ratio.Report(state);
}
BENCHMARK(BM_IgtlReceiveAndFitRgb)->Unit(benchmark::kMicrosecond);

// Frames for the frame event: a fitted 24-bit RGB image, and the simulated scanner's 8-bit
// B-mode frame (the frame event's usual benchmark frame).
struct EventFrames {
  SourceFrame rgb, gray;
  EventFrames() {
    const std::vector<unsigned char> pixels = Picture(3);
    ImageFitter fitter;
    fitter.Fit(pixels.data(), kWidth, kHeight, 3, kWidth * 3L, &rgb);
    gray.info.resize(SimulatedPicture::kInfoBytes);
    gray.bits.resize(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
    SimulatedPicture(7).Render(ScannerImaging{}, 0, 0.0, gray.info.data(), gray.bits.data());
  }
};

const EventFrames& Frames() {
  static const EventFrames frames;
  return frames;
}

const SourceFrame* handedOut = nullptr;

// Hands out whichever frame handedOut names, as a frame receiver does between FrameArrived
// and FrameDone.
class SwitchingReceiver : public IControlObject {
 public:
  bool Invoke(DISPID dispid, const std::vector<VARIANT>&, VARIANT* result) override {
    switch (dispid) {
      case 5: *result = VARIANT::Long(reinterpret_cast<long>(handedOut->info.data())); return true;
      case 6: *result = VARIANT::Long(reinterpret_cast<long>(handedOut->bits.data())); return true;
      case 12: *result = VARIANT::Text("12:00:00.000"); return true;
      default: *result = VARIANT::Bool(true); return true;
    }
  }
  void SetSite(IControlSite*) override {}
};

std::unique_ptr<IControlObject> CreateSwitchingControls(REFCLSID) {
  return std::make_unique<SwitchingReceiver>();
}

__attribute__((noinline)) void PaletteLoop(const SourceFrame& frame, unsigned char* rgb) {
  const unsigned char* palette = frame.info.data() + 40;
  const unsigned char* source = frame.bits.data() + 38;
  unsigned char* target = rgb;
  for (int row = 0; row < 1024; ++row) {
    for (int column = 0; column < 512; ++column) {
      const unsigned char* entry = palette + 4 * *source++;
      target[0] = entry[2];
      target[1] = entry[1];
      target[2] = entry[0];
      target += 3;
    }
    source += SimulatedPicture::kWidth - 512;
  }
  benchmark::DoNotOptimize(rgb);
  benchmark::ClobberMemory();
}

// The 24-bit frame event against the palette loop (ratio) and against the 8-bit frame event
// timed in the same iterations (ratio_to_8bit; goal 1.2 at most).
void BM_FrameArrived24(benchmark::State& state) {
  std::vector<unsigned char> buffer(kDisplayBufferBytes), rgb(kDisplayBufferBytes);
  controlHost.DestroyWindow();
  SetControlCreatorForTesting(&CreateSwitchingControls);
  controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
  SetControlCreatorForTesting(nullptr);
  controlHost.m_DisplayBuffer = buffer.data();
  controlHost.m_FrameProcessor = frameProcessor;
  FloorRatio ratio, eightBit;
  for (auto _ : state) {
    handedOut = &Frames().rgb;
    ratio.Work([] {
      controlHost.OnFrameArrived();
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] { PaletteLoop(Frames().gray, rgb.data()); });
    handedOut = &Frames().gray;
    eightBit.Work([] {
      controlHost.OnFrameArrived();
      benchmark::ClobberMemory();
    });
    eightBit.Floor([&] { PaletteLoop(Frames().gray, rgb.data()); });
  }
  controlHost.DestroyWindow();
  eightBit.Report(state);
  const double work8 = state.counters["work_cpu_us"];
  ratio.Report(state);  // the 24-bit pair's counters replace the 8-bit pair's
  state.counters["work8_cpu_us"] = work8;
  state.counters["ratio_to_8bit"] = state.counters["work_cpu_us"] / work8;
  state.SetItemsProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK(BM_FrameArrived24)->Unit(benchmark::kMicrosecond);

}  // namespace
