// The OpenIGTLink source's work per frame against plain copies of the same bytes, and the
// 24-bit frame event against the 8-bit one and the palette loop, each pair alternating in one
// run (FloorRatio): parse + CRC of an 820 x 616 RGB message, fitting gray and RGB images into
// the frame forms, and the whole receive + fit.
#include "scanner/InvisibleDialog.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "sources/FrameForms.h"
#include "sources/openigtlink/IgtlWire.h"
#include "FloorRatio.h"
#include "FrameEventBench.h"
#include "VectorPathBench.h"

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

// The CRC of the body (ISA-L; argument 1: the table CRC, the reference) against a memcpy of
// it. scripts/crc-instructions.sh counts both CRCs' instructions per byte here.
void BM_Crc64(benchmark::State& state) {
  const std::vector<unsigned char> message = Message(3);
  const unsigned char* body = message.data() + kHeaderBytes;
  const size_t size = message.size() - kHeaderBytes;
  std::vector<unsigned char> copy(size);
  const bool table = state.range(0) != 0;
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([&] { benchmark::DoNotOptimize(table ? Crc64ByTable(body, size) : Crc64(body, size)); });
    ratio.Floor([&] {
      std::memcpy(copy.data(), body, size);
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
  }
  ratio.Report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_Crc64)->ArgName("table")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// Fitting an image into the frame form against a memcpy of the image's bytes: 820 x 616
// (bilinear, scale 0.624), and at scale 1 a 512 x 1024 image (copied) and a 300 x 1024 one
// (copied, centred). The same frame is filled each time, as a source fills its frames. At scale 1
// a second floor, a memcpy of each image row to its place in the frame (no channel swap), gives
// ratio_to_rows: what the frame's row layout alone costs is the difference of the two ratios.
void Fit(benchmark::State& state, int components, int width = kWidth, int height = kHeight) {
  std::vector<unsigned char> pixels = Picture(components);
  pixels.resize(static_cast<size_t>(width) * height * components, 90);
  std::vector<unsigned char> copy(pixels.size());
  ImageFitter fitter;
  SourceFrame frame;
  FloorRatio ratio, rows;
  const bool scale1 = width <= FrameForm::kShownColumns && height == FrameForm::kShownRows;
  const long frameRow = components == 1 ? FrameForm::kFrameWidth : FrameForm::kRowBytes24;
  const size_t left = static_cast<size_t>(FrameForm::kFirstShownColumn + (FrameForm::kShownColumns - width) / 2) * components;
  const size_t rowBytes = static_cast<size_t>(width) * components;
  for (auto _ : state) {
    ratio.Work([&] {
      fitter.Fit(pixels.data(), width, height, components, static_cast<long>(width) * components, &frame);
      benchmark::DoNotOptimize(frame.bits.data());
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] {
      std::memcpy(copy.data(), pixels.data(), pixels.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
    if (!scale1) continue;
    rows.Floor([&] {
      for (int row = 0; row < height; ++row)
        std::memcpy(frame.bits.data() + row * frameRow + left, pixels.data() + row * rowBytes, rowBytes);
      benchmark::DoNotOptimize(frame.bits.data());
      benchmark::ClobberMemory();
    });
    rows.Work([&] {
      fitter.Fit(pixels.data(), width, height, components, static_cast<long>(width) * components, &frame);
      benchmark::DoNotOptimize(frame.bits.data());
      benchmark::ClobberMemory();
    });
  }
  ratio.Report(state);
  if (scale1) rows.ReportAs(state, "rows");
}
void BM_FitGray(benchmark::State& state) { Fit(state, 1); }
void BM_FitRgb(benchmark::State& state) { Fit(state, 3); }
void BM_FitRgbScale1(benchmark::State& state) { Fit(state, 3, 512, 1024); }
void BM_FitRgbCentred(benchmark::State& state) { Fit(state, 3, 300, 1024); }
void BM_FitGrayScale1(benchmark::State& state) { Fit(state, 1, 512, 1024); }
BENCHMARK(BM_FitGray)->Unit(benchmark::kMicrosecond);
BENCHMARK_ON_VECTOR_PATHS(BM_FitRgb);
BENCHMARK_ON_VECTOR_PATHS(BM_FitRgbScale1);
BENCHMARK_ON_VECTOR_PATHS(BM_FitRgbCentred);
BENCHMARK(BM_FitGrayScale1)->Unit(benchmark::kMicrosecond);

// Receive + fit of one RGB message: work_cpu_us is the source's cost per frame (goal: 1 ms).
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
BENCHMARK_ON_VECTOR_PATHS(BM_IgtlReceiveAndFitRgb);

// The frame event's 24-bit frame: the RGB image fitted into the frame form.
const SourceFrame& RgbFrame() {
  static const SourceFrame frame = [] {
    SourceFrame rgb;
    const std::vector<unsigned char> pixels = Picture(3);
    ImageFitter fitter;
    fitter.Fit(pixels.data(), kWidth, kHeight, 3, kWidth * 3L, &rgb);
    return rgb;
  }();
  return frame;
}

// The 24-bit frame event against the palette loop (ratio) and against the 8-bit frame event
// timed in the same iterations (ratio_to_8bit; goal 1.2 at most).
void BM_FrameArrived24(benchmark::State& state) {
  BenchFrameHost host(&RgbFrame());
  std::vector<unsigned char> rgb(kDisplayBufferBytes);
  FloorRatio ratio, eightBit;
  for (auto _ : state) {
    host.Show(&RgbFrame());
    ratio.Work([] {
      controlHost.OnFrameArrived();
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] { PaletteLoop(GrayBenchFrame(), rgb.data()); });
    host.Show(&GrayBenchFrame());
    eightBit.Work([] {
      controlHost.OnFrameArrived();
      benchmark::ClobberMemory();
    });
    eightBit.Floor([&] { PaletteLoop(GrayBenchFrame(), rgb.data()); });
  }
  eightBit.Report(state);
  const double work8 = state.counters["work_cpu_us"];
  ratio.Report(state);  // the 24-bit pair's counters replace the 8-bit pair's
  state.counters["work8_cpu_us"] = work8;
  state.counters["ratio_to_8bit"] = state.counters["work_cpu_us"] / work8;
  state.SetItemsProcessed(state.iterations() * 512 * 1024);
}
BENCHMARK_ON_VECTOR_PATHS(BM_FrameArrived24);

}  // namespace
