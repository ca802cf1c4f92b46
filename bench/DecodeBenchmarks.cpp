// Decoding compressed sources per frame against their floors, in the same run: one frame of a
// 640 x 480 JPEG-baseline DICOM cine loop read and fitted as the replay source does, against
// libjpeg decoding that frame's JPEG stream alone to a buffer; one frame of a 1920 x 1080 H.264
// clip decoded and converted to red, green, blue as the video sources do, against `ffmpeg
// -benchmark` decoding the same clip to null (its own CPU time over the clip's frames).
#include "sources/FrameForms.h"
#include "sources/dicom/DicomStructure.h"
#include "sources/replay/Recording.h"
#include "sources/video/VideoInput.h"
#include "support/TestSupport.h"
#include "support/ToolFixtures.h"

#include "FloorRatio.h"

#include <benchmark/benchmark.h>

#include <jpeglib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using toolfixtures::RunTool;

const int kLoopFrames = 8;

// A speckled, slowly varying RGB picture per frame (something like a scanner's screen), written
// by gdcmimg and compressed by DCMTK to JPEG baseline (YBR_FULL_422).
bool WriteJpegLoop(const std::string& path, int width, int height) {
  std::string raw(static_cast<size_t>(width) * height * 3 * kLoopFrames, '\0');
  uint32_t seed = 7;
  size_t at = 0;
  for (int k = 0; k < kLoopFrames; ++k)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const double base = 110 + 70 * std::sin((x + 9 * k) / 37.0) * std::cos(y / 23.0);
        seed = seed * 1664525u + 1013904223u;
        const int speckle = static_cast<int>(seed >> 27) - 16;
        for (int c = 0; c < 3; ++c)
          raw[at++] = static_cast<char>(std::clamp(static_cast<int>(base) + speckle + (c == 0 && x > width / 2 ? 40 : 0), 0, 255));
      }
  toolfixtures::WriteBytes(path + ".raw", raw);
  const bool ok = RunTool("gdcmimg --size " + std::to_string(width) + "," + std::to_string(height) + "," +
                          std::to_string(kLoopFrames) + " --spp 3 -C 1.2.840.10008.5.1.4.1.1.3.1 -i '" + path +
                          ".raw' -o '" + path + ".native' && dcmcjpeg +eb '" + path + ".native' '" + path + "'");
  std::remove((path + ".raw").c_str());
  std::remove((path + ".native").c_str());
  return ok;
}

// Each frame's JPEG stream, as it lies in the file's pixel data items.
std::vector<std::string> FrameStreams(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string syntax, fault;
  std::vector<DicomFragment> fragments;
  std::vector<std::string> streams;
  if (!CheckDicomStructure(in, &syntax, &fault, &fragments)) return streams;
  for (size_t i = 1; i < fragments.size(); ++i) {
    std::string bytes(fragments[i].length, '\0');
    in.seekg(fragments[i].offset);
    in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
    streams.push_back(bytes);
  }
  return streams;
}

void DecodeWithLibjpeg(const std::string& stream, std::vector<unsigned char>* out) {
  jpeg_decompress_struct info;
  jpeg_error_mgr error;
  info.err = jpeg_std_error(&error);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(stream.data()), static_cast<unsigned long>(stream.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const size_t stride = static_cast<size_t>(info.output_width) * 3;
  out->resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = out->data() + static_cast<size_t>(info.output_scanline) * stride;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
}

void BM_DicomJpegFrameVsLibjpeg(benchmark::State& state) {
  ScratchFolder folder;
  if (!WriteJpegLoop("loop.dcm", 640, 480)) {
    state.SkipWithError("the JPEG loop could not be written");
    return;
  }
  const std::vector<std::string> streams = FrameStreams("loop.dcm");
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording("loop.dcm", &reason);
  if (!recording || streams.size() != kLoopFrames) {
    state.SkipWithError(recording ? "frame items not found" : reason.c_str());
    return;
  }
  RecordedImage image;
  ImageFitter fitter;
  SourceFrame frame;
  std::vector<unsigned char> floorPixels;
  // The two decodes must agree, or the floor would be doing other work.
  recording->Read(0, &image, &reason);
  DecodeWithLibjpeg(streams[0], &floorPixels);
  if (image.pixels != floorPixels) {
    state.SkipWithError("the viewer's decode differs from libjpeg's");
    return;
  }
  FloorRatio timing;
  long k = 0;
  for (auto _ : state) {
    const long f = k++ % kLoopFrames;
    timing.Work([&] {
      recording->Read(f, &image, &reason);
      fitter.Fit(image.pixels.data(), image.width, image.height, image.components, image.width * 3L, &frame);
      benchmark::DoNotOptimize(frame.bits.data());
    });
    timing.Floor([&] {
      DecodeWithLibjpeg(streams[static_cast<size_t>(f)], &floorPixels);
      benchmark::DoNotOptimize(floorPixels.data());
    });
  }
  timing.Report(state);
}
BENCHMARK(BM_DicomJpegFrameVsLibjpeg)->Unit(benchmark::kMicrosecond);

double ThreadCpuMicroseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e6 + now.tv_nsec / 1e3;
}

double Median(std::vector<double> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

// ffmpeg's own figure for decoding the clip (single-threaded, as the viewer decodes) to null,
// with extra output options (a conversion): user + system seconds per frame, in microseconds.
bool FfmpegMicrosecondsPerFrame(const std::string& clip, const std::string& options, int frames, double* perFrame) {
  std::string output;
  if (!RunTool("ffmpeg -hide_banner -nostdin -benchmark -threads 1 -i '" + clip + "' " + options + " -f null -", &output))
    return false;
  const size_t at = output.find("bench: utime=");
  double user = 0, system = 0;
  if (at == std::string::npos || sscanf(output.c_str() + at, "bench: utime=%lfs stime=%lfs", &user, &system) != 2) return false;
  *perFrame = (user + system) * 1e6 / frames;
  return true;
}

// Each iteration decodes the whole clip through the viewer's video input (thread CPU time per
// frame), then has ffmpeg decode it to null, and to null as 24-bit RGB (the same conversion).
void BM_VideoFrame1080pVsFfmpeg(benchmark::State& state) {
  ScratchFolder folder;
  const int frames = 60;
  if (!RunTool("ffmpeg -hide_banner -nostdin -f lavfi -i testsrc2=size=1920x1080:rate=30 -frames:v " + std::to_string(frames) +
               " -c:v libx264 -pix_fmt yuv420p -y clip.mp4")) {
    state.SkipWithError("the clip could not be written");
    return;
  }
  const std::atomic<bool> stop{false};
  VideoInput input(&stop);
  std::string reason;
  if (!input.Open(VideoInput::Options{"clip.mp4", "", ""}, std::chrono::seconds(10), &reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  ImageFitter fitter;
  SourceFrame frame;
  std::vector<double> work, fitted, decodeFloor, convertFloor;
  for (auto _ : state) {
    if (!input.Rewind()) {
      state.SkipWithError("the clip cannot be rewound");
      return;
    }
    int decoded = 0;
    double cpu = 0, fit = 0;
    for (;;) {
      const double start = ThreadCpuMicroseconds();
      if (input.Next(std::chrono::seconds(10), &reason) != VideoInput::Result::kFrame) break;
      const double mid = ThreadCpuMicroseconds();
      fitter.Fit(input.Pixels(), input.Width(), input.Height(), input.Components(), input.Width() * 3L, &frame);
      benchmark::DoNotOptimize(frame.bits.data());
      cpu += mid - start;
      fit += ThreadCpuMicroseconds() - mid;
      ++decoded;
    }
    double floorDecode = 0, floorConvert = 0;
    if (decoded != frames || !FfmpegMicrosecondsPerFrame("clip.mp4", "", frames, &floorDecode) ||
        !FfmpegMicrosecondsPerFrame("clip.mp4", "-pix_fmt rgb24", frames, &floorConvert)) {
      state.SkipWithError(decoded != frames ? "the clip gave another frame count" : "ffmpeg -benchmark failed");
      return;
    }
    work.push_back(cpu / frames);
    fitted.push_back(fit / frames);
    decodeFloor.push_back(floorDecode);
    convertFloor.push_back(floorConvert);
  }
  state.counters["work_cpu_us"] = Median(work);
  state.counters["fit_cpu_us"] = Median(fitted);
  state.counters["floor_cpu_us"] = Median(decodeFloor);
  state.counters["ratio"] = Median(work) / Median(decodeFloor);
  state.counters["rgb_floor_cpu_us"] = Median(convertFloor);
  state.counters["ratio_to_rgb"] = Median(work) / Median(convertFloor);
}
BENCHMARK(BM_VideoFrame1080pVsFfmpeg)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
