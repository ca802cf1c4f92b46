#include "sources/simulated/SimulatedSource.h"

#include "platform/Settings.h"
#include "sources/CropSetting.h"
#include "sources/simulated/SimulatedPicture.h"
#include "sources/simulated/SimulatedScreen.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>

namespace {

class SimulatedSource : public SourceDevice {
 public:
  explicit SimulatedSource(const SimulatedScene& scene) : m_Picture(scene) {
    if (scene.name == "screen") m_Screen = std::make_unique<SimulatedScreen>(scene);
    // Its frames are the scanner's picture already, with nothing around it to cut away.
    const CropRequest crop = ReadCropSetting();
    if (crop.region || !crop.rect.Empty())
      Announce("Crop: QUILLON_CROP is not applied to the simulated scanner, whose frames are its picture already; "
               "whole frames are shown");
    const std::string truthPath = GetSettingString("QUILLON_SIM_TRUTH");
    if (!truthPath.empty()) {
      m_TruthPath = truthPath;
      m_Truth.open(truthPath, std::ios::app);
      if (!m_Truth) std::cout << "Simulated scanner: cannot open " << truthPath << " for the vessel positions" << std::endl;
    }
  }
  ~SimulatedSource() override { StopProducer(); }

 private:
  void Produce() override;
  std::string CountsLine(const SourceCounts& counts) const override {
    return "Simulated scanner: " + std::to_string(counts.produced) + " frames, " + std::to_string(counts.dropped) + " dropped";
  }
  void WriteTruth(long frameNumber, short imagingMode, double seconds);

  // Used by the producer thread only.
  SimulatedPicture m_Picture;
  std::unique_ptr<SimulatedScreen> m_Screen;  // a screen scene's whole screen, 24-bit frames
  std::ofstream m_Truth;
  std::string m_TruthPath;
  long m_FrameNumber = 0;
};

void SimulatedSource::Produce() {
  const int framesPerSecond = static_cast<int>(GetSettingNumber("QUILLON_FRAME_RATE"));
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(1.0 / framesPerSecond));
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due += period;
    if (!WaitUntil(due)) return;
    // Late by more than a few periods (a stalled machine): catch up without a burst.
    const auto now = std::chrono::steady_clock::now();
    if (now - due > 4 * period) due = now;

    ScannerImaging imaging;
    SourceFrame* frame = BeginFrame(&imaging);
    const long frameNumber = ++m_FrameNumber;
    // Simulated time runs with the frame count, so a seed and a frame number fix the picture.
    const double seconds = static_cast<double>(frameNumber) / framesPerSecond;
    if (m_Screen) {
      m_Screen->Render(imaging, frameNumber, seconds, frame);
    } else {
      frame->info.resize(SimulatedPicture::kInfoBytes);
      frame->bits.resize(static_cast<size_t>(SimulatedPicture::kWidth) * SimulatedPicture::kHeight);
      m_Picture.Render(imaging, frameNumber, seconds, frame->info.data(), frame->bits.data());
    }
    frame->acquisitionTime = AcquisitionTimeText(std::chrono::system_clock::now());
    frame->depth = FrameDepth{0.0, true, 1024};  // row 0 is the transducer's face
    WriteTruth(frameNumber, imaging.imagingMode, seconds);
    PublishFrame(frame);
  }
}

void SimulatedSource::WriteTruth(long frameNumber, short imagingMode, double seconds) {
  if (!m_Truth.is_open()) return;
  char line[256];
  int length = snprintf(line, sizeof line, "%ld,%d", frameNumber, imagingMode);
  const SimulatedScene& scene = m_Picture.Scene();
  const std::vector<SimulatedVessel> vessels = m_Picture.VesselsAt(seconds);
  for (size_t v = 0; v < vessels.size(); ++v) {
    const SimulatedVessel& vessel = vessels[v];
    length += snprintf(line + length, sizeof line - length, ",%.1f,%.1f,%g", vessel.row, vessel.column, vessel.radius);
    // A screen scene's vessels each name their kind.
    if (m_Screen) length += snprintf(line + length, sizeof line - length, ",%s", scene.vessels[v].artery ? "artery" : "vein");
  }
  // A drawn scene names itself after the vessels; the classic lines keep their old form.
  if (scene.name != "classic")
    snprintf(line + length, sizeof line - length, ",%s,%u,%s", scene.name.c_str(), scene.seed, scene.kind.c_str());
  m_Truth << line << std::endl;  // flushed: the viewer may be killed at any time
  if (!m_Truth) {
    // A file that takes no lines (a full disk, a device without room): said once, then no
    // more lines, since a half-written one may still wait in the stream.
    const int error = errno;
    std::cout << "Simulated scanner: cannot write the vessel positions to " << m_TruthPath << ": "
              << strerror(error) << "; no more are written" << std::endl;
    m_Truth.close();
  }
}

}  // namespace

std::shared_ptr<SourceDevice> MakeSimulatedSource() {
  const std::string name = GetSettingString("QUILLON_SIM_SCENE");
  SimulatedScene scene;
  if (!MakeScene(name, static_cast<uint32_t>(GetSettingNumber("QUILLON_SIM_SEED")), &scene)) {
    std::cout << "Simulated scanner: unknown scene " << name << " (known: classic, random, screen)" << std::endl;
    return nullptr;
  }
  return std::make_shared<SimulatedSource>(scene);
}

std::unique_ptr<IControlObject> CreateSimulatedControl(REFCLSID clsid) {
  return CreateSourceControl(clsid, &MakeSimulatedSource);
}
