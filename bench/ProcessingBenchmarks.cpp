// Vessel detection on a realistic ten-frame count image (the simulated scanner's Color Doppler),
// with and without its three image files, and one captured frame in colour and in gray.
#include "sources/simulated/SimulatedPicture.h"
#include "processing/FrameProcessor.h"
#include "processing/TiffFile.h"
#include "base/RunLog.h"
#include "support/TestSupport.h"
#include "FloorRatio.h"
#include "VectorPathBench.h"

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const int kFramesPerCycle = 10;
const double kFramePeriod = 1.0 / 30.0;  // s

// Pushes one rendered frame through BeginFrame / PutPixel as the frame handler does.
void StoreFrame(FrameProcessor& frame, const unsigned char* info, const unsigned char* bits) {
  const unsigned char* palette = info + 40;  // {blue, green, red, 0} per entry
  frame.BeginFrame("12:00:00.000");
  for (int row = 0; row < 1024; ++row) {
    const unsigned char* source = bits + SimulatedPicture::kFirstShownColumn + row * SimulatedPicture::kWidth;
    for (int column = 0; column < 512; ++column) {
      const unsigned char* entry = palette + 4 * source[column];
      frame.PutPixel(entry[2], entry[1], entry[0]);
    }
  }
}

// Renders frames of the simulated scanner in the given imaging mode.
class Frames {
 public:
  explicit Frames(short imagingMode) : m_Picture(11) { m_Imaging.imagingMode = imagingMode; }
  void Next(FrameProcessor& frame) {
    m_Picture.Render(m_Imaging, m_Number, m_Number * kFramePeriod, m_Info.data(), m_Bits.data());
    ++m_Number;
    StoreFrame(frame, m_Info.data(), m_Bits.data());
  }

 private:
  SimulatedPicture m_Picture;
  ScannerImaging m_Imaging;
  long m_Number = 0;
  std::vector<unsigned char> m_Info = std::vector<unsigned char>(SimulatedPicture::kInfoBytes);
  std::vector<unsigned char> m_Bits =
      std::vector<unsigned char>(SimulatedPicture::kWidth * SimulatedPicture::kHeight);
};


// Removes the frame files ("<n>.tif") of a folder.
void RemoveFrameFiles(const std::string& folder) {
  DIR* directory = opendir(folder.c_str());
  if (!directory) return;
  std::vector<std::string> names;
  while (const dirent* entry = readdir(directory)) {
    const std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0) names.push_back(name);
  }
  closedir(directory);
  for (const std::string& name : names) unlink((folder + "/" + name).c_str());
}

// Minor page faults of the process so far (fresh memory being mapped in).
long PageFaults() {
  rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The detection's console lines go nowhere while it is measured.
class QuietConsole {
 public:
  QuietConsole() : m_Old(std::cout.rdbuf(m_Sink.rdbuf())) {}
  ~QuietConsole() { std::cout.rdbuf(m_Old); }

 private:
  std::ostringstream m_Sink;
  std::streambuf* m_Old;
};

// A frame processor holding the counts of one detection cycle on the simulated scanner.
std::unique_ptr<FrameProcessor> CountedCycle() {
  std::unique_ptr<FrameProcessor> frame(new FrameProcessor(512, 512));
  Frames doppler(3);
  frame->ResetDoppler();
  for (int i = 0; i < kFramesPerCycle; ++i) {
    doppler.Next(*frame);
    frame->AccumulateDoppler();
  }
  return frame;
}

// A plain write of bytes to a new file: the floor of every image write.
void WritePlain(const std::string& path, const void* bytes, size_t size) {
  unlink(path.c_str());
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (file < 0) return;
  if (write(file, bytes, size) != static_cast<ssize_t>(size)) std::cerr << "short write of " << path << std::endl;
  close(file);
}

// The floor of a detection: one pass over the counts (the threshold) and, with the files, a
// plain write of the three images' bytes.
void DetectionFloor(const FrameProcessor& frame, bool writeImages) {
  const unsigned char* counts = frame.m_DopplerImage->GetBufferPointer();
  const size_t pixels = frame.m_Region.GetNumberOfPixels();
  std::vector<unsigned char> mask(pixels);
  for (size_t i = 0; i < pixels; ++i) mask[i] = counts[i] >= 8;
  benchmark::DoNotOptimize(mask.data());
  if (writeImages)
    for (const char* name : {"floor1.raw", "floor2.raw", "floor3.raw"}) WritePlain(name, mask.data(), pixels);
}

void DetectVessels(benchmark::State& state, bool writeImages) {
  ScratchFolder folder;
  std::unique_ptr<FrameProcessor> frame = CountedCycle();
  QuietConsole quiet;
  FloorRatio ratio;
  const long faults = PageFaults();
  for (auto _ : state) {
    ratio.Work([&] { frame->RunVesselPipeline(writeImages); });
    benchmark::DoNotOptimize(frame->m_VesselX);
    state.PauseTiming();
    ratio.Floor([&] { DetectionFloor(*frame, writeImages); });
    state.ResumeTiming();
  }
  state.counters["faults"] = benchmark::Counter(PageFaults() - faults, benchmark::Counter::kAvgIterations);
  ratio.Report(state);
  if (!frame->m_VesselFound) state.SkipWithError("no vessel found in the simulated counts");
}

void BM_DetectVessels(benchmark::State& state) { DetectVessels(state, true); }
BENCHMARK(BM_DetectVessels)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_DetectVesselsNoWrite(benchmark::State& state) { DetectVessels(state, false); }
BENCHMARK(BM_DetectVesselsNoWrite)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// One captured frame per iteration, logged, into a run folder of its own, through the writer
// thread as the viewer captures: the timed part is what the frame event spends (numbering,
// the log record, the copy into the queue). Between iterations the writer stores the frame
// (its time is writer_wall_us) and the floor, a plain write of the same bytes, is measured.
void SaveFrame(benchmark::State& state, short imagingMode) {
  ScratchFolder folder;
  const char* root = getenv("QUILLON_RUN_ROOT");
  const std::string previousRoot = root ? root : "";
  setenv("QUILLON_RUN_ROOT", (folder.Path() + "/").c_str(), 1);
  RunLog log;
  if (root) setenv("QUILLON_RUN_ROOT", previousRoot.c_str(), 1); else unsetenv("QUILLON_RUN_ROOT");

  FrameProcessor frame(512, 512);
  Frames frames(imagingMode);
  frames.Next(frame);
  if (frame.m_FrameHasColor != (imagingMode == 3)) state.SkipWithError("unexpected frame colour");
  frame.SetRunLog(&log);
  frame.StartCaptureWriter();
  frame.m_SaveFrames = true;
  const bool colour = imagingMode == 3;
  const void* bytes = colour ? static_cast<const void*>(frame.m_ColorImage->GetBufferPointer())
                             : static_cast<const void*>(frame.m_GrayImage->GetBufferPointer());
  const size_t size = 512 * 512 * (colour ? 3 : 1);
  const std::string plain = log.m_FolderName + "/plain.raw";
  FloorRatio ratio;
  std::vector<double> writerMs;
  int64_t saved = 0;
  const long faults = PageFaults();
  for (auto _ : state) {
    ratio.Work([&] { frame.SaveFrame(); });
    state.PauseTiming();
    const auto start = std::chrono::steady_clock::now();
    frame.WaitForCaptures();
    writerMs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ratio.Floor([&] { WritePlain(plain, bytes, size); });
    if (++saved % 200 == 0) RemoveFrameFiles(log.m_FolderName);
    state.ResumeTiming();
  }
  state.counters["faults"] = benchmark::Counter(PageFaults() - faults, benchmark::Counter::kAvgIterations);
  ratio.Report(state);
  std::nth_element(writerMs.begin(), writerMs.begin() + writerMs.size() / 2, writerMs.end());
  if (!writerMs.empty()) state.counters["writer_wall_us"] = 1000 * writerMs[writerMs.size() / 2];
  if (frame.m_OutputImageCount != saved) state.SkipWithError("a frame was not written");
  state.SetBytesProcessed(saved * size);
}

void BM_SaveFrameColor(benchmark::State& state) { SaveFrame(state, 3); }
BENCHMARK(BM_SaveFrameColor)->Unit(benchmark::kMillisecond);

void BM_SaveFrameGray(benchmark::State& state) { SaveFrame(state, 0); }
BENCHMARK(BM_SaveFrameGray)->Unit(benchmark::kMillisecond);

// What the writer thread spends on one captured frame, timed on the calling thread: for gray the
// stretch into the slot's image and the TIFF write, for colour the TIFF write (each after removing
// the file, as the writer removes its temporary file); the floor a plain write of the same bytes
// (goals: gray 3x, colour 2x at most).
void CaptureWrite(benchmark::State& state, short imagingMode) {
  ScratchFolder folder;
  FrameProcessor frame(512, 512);
  Frames frames(imagingMode);
  frames.Next(frame);
  const bool colour = imagingMode == 3;
  if (frame.m_FrameHasColor != colour) state.SkipWithError("unexpected frame colour");
  GrayImageType::Pointer stretched = GrayImageType::New();
  stretched->SetRegions(frame.m_Region);
  stretched->Allocate();
  const void* bytes = colour ? static_cast<const void*>(frame.m_ColorImage->GetBufferPointer())
                             : static_cast<const void*>(frame.m_GrayImage->GetBufferPointer());
  const size_t size = 512 * 512 * (colour ? 3 : 1);
  const double spacing[2] = {1.0, 1.0};
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([&] {
      unlink("frame.tif");
      std::string reason;
      const bool written =
          colour ? WriteTiffFile("frame.tif", static_cast<const unsigned char*>(bytes), 512, 512, 3, spacing, &reason)
                 : (StretchGray(frame.m_GrayImage, stretched),
                    WriteTiffFile("frame.tif", stretched->GetBufferPointer(), 512, 512, 1, spacing, &reason));
      if (!written) state.SkipWithError(("frame not written: " + reason).c_str());
    });
    ratio.Floor([&] { WritePlain("plain.raw", bytes, size); });
  }
  ratio.Report(state);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
}
void BM_CaptureWriteGray(benchmark::State& state) { CaptureWrite(state, 0); }
BENCHMARK_ON_VECTOR_PATHS(BM_CaptureWriteGray);
void BM_CaptureWriteColor(benchmark::State& state) { CaptureWrite(state, 3); }
BENCHMARK(BM_CaptureWriteColor)->Unit(benchmark::kMicrosecond);

// The gray stretch alone (bounds, then the table) against a copy of the same bytes.
void BM_StretchGray(benchmark::State& state) {
  FrameProcessor frame(512, 512);
  Frames frames(0);
  frames.Next(frame);
  GrayImageType::Pointer stretched = GrayImageType::New();
  stretched->SetRegions(frame.m_Region);
  stretched->Allocate();
  std::vector<unsigned char> copy(512 * 512);
  FloorRatio ratio;
  for (auto _ : state) {
    ratio.Work([&] {
      StretchGray(frame.m_GrayImage, stretched);
      benchmark::ClobberMemory();
    });
    ratio.Floor([&] {
      std::memcpy(copy.data(), frame.m_GrayImage->GetBufferPointer(), copy.size());
      benchmark::DoNotOptimize(copy.data());
      benchmark::ClobberMemory();
    });
  }
  ratio.Report(state);
}
BENCHMARK_ON_VECTOR_PATHS(BM_StretchGray);

}  // namespace
