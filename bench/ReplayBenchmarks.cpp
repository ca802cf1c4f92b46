// Replay and export per frame against their floors, in the same run: reading and fitting one
// 640 x 480 RGB frame of a raw sequence in the page cache (and one of 1024 x 768, the size that
// must keep up with 60 frames per second) against a plain pread of its bytes;
// appending one frame to an exported sequence against a plain write of its bytes.
#include "export/SequenceExport.h"
#include "sources/FrameForms.h"
#include "sources/replay/Recording.h"
#include "support/SequenceFixtures.h"
#include "support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const int kFrames = 8;

// A raw RGB sequence of kFrames noisy frames of width x height; its header.
std::string WriteRawSequence(const std::string& path, int width, int height) {
  const std::string header = "ObjectType = Image\nNDims = 3\nBinaryData = True\nCompressedData = False\nDimSize = " +
                             std::to_string(width) + " " + std::to_string(height) +
                             " 8\nElementNumberOfChannels = 3\nElementType = MET_UCHAR\nElementDataFile = LOCAL\n";
  std::string data(static_cast<size_t>(width) * height * 3 * kFrames, '\0');
  uint32_t seed = 1;
  for (char& c : data) c = static_cast<char>((seed = seed * 1664525u + 1013904223u) >> 24);
  fixtures::WriteText(path, header + data);
  return header;
}

void BM_ReplayFrame(benchmark::State& state) {
  ScratchFolder folder;
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  WriteRawSequence("bench.mha", width, height);
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording("bench.mha", &reason);
  if (!recording) {
    state.SkipWithError(reason.c_str());
    return;
  }
  RecordedImage image;
  ImageFitter fitter;
  SourceFrame frame;
  long k = 0;
  for (auto _ : state) {
    recording->Read(k++ % kFrames, &image, &reason);
    fitter.Fit(image.pixels.data(), image.width, image.height, image.components, width * 3L, &frame);
    benchmark::DoNotOptimize(frame.bits.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frameBytes));
}
BENCHMARK(BM_ReplayFrame)->Args({640, 480})->Args({1024, 768});

void BM_ReplayFrameFloorPread(benchmark::State& state) {
  ScratchFolder folder;
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  const size_t frameBytes = static_cast<size_t>(width) * height * 3;
  const size_t offset = WriteRawSequence("bench.mha", width, height).size();
  const int fd = open("bench.mha", O_RDONLY);
  std::vector<unsigned char> buffer(frameBytes);
  long k = 0;
  for (auto _ : state) {
    const ssize_t got = pread(fd, buffer.data(), frameBytes, static_cast<off_t>(offset + (k++ % kFrames) * frameBytes));
    benchmark::DoNotOptimize(got);
    benchmark::ClobberMemory();
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(frameBytes));
}
BENCHMARK(BM_ReplayFrameFloorPread)->Args({640, 480})->Args({1024, 768});

// The export's per-frame step on a 512 x 512 capture (the capture size): a gray capture in an
// RGB sequence, the dearer case, expanded and written. The file is rewound every 64 frames in
// both benchmarks so they write the same way.
const int kCaptureSide = 512;
const size_t kCaptureRgbBytes = static_cast<size_t>(kCaptureSide) * kCaptureSide * 3;

void BM_ExportFrame(benchmark::State& state) {
  ScratchFolder folder;
  const int fd = open("export.seq.nrrd", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  SequenceWriter writer;
  writer.Begin(fd, SequenceWriter::Format::kNrrd, kCaptureSide, kCaptureSide, 3, std::vector<double>(64, 0.0),
               std::vector<long>(64, 0));
  const off_t start = lseek(fd, 0, SEEK_CUR);
  RecordedImage gray;
  gray.width = gray.height = kCaptureSide;
  gray.components = 1;
  gray.pixels.assign(static_cast<size_t>(kCaptureSide) * kCaptureSide, 128);
  long k = 0;
  for (auto _ : state) {
    if (k++ % 64 == 0) lseek(fd, start, SEEK_SET);
    if (!writer.Append(gray)) state.SkipWithError("write failed");
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCaptureRgbBytes));
}
BENCHMARK(BM_ExportFrame);

void BM_ExportFrameFloorWrite(benchmark::State& state) {
  ScratchFolder folder;
  const int fd = open("export.raw", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<unsigned char> rgb(kCaptureRgbBytes, 128);
  long k = 0;
  for (auto _ : state) {
    if (k++ % 64 == 0) lseek(fd, 0, SEEK_SET);
    const ssize_t written = write(fd, rgb.data(), rgb.size());
    benchmark::DoNotOptimize(written);
  }
  close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kCaptureRgbBytes));
}
BENCHMARK(BM_ExportFrameFloorWrite);

}  // namespace
