#include "sources/video/VideoSource.h"

#include "platform/Settings.h"
#include "sources/CropSetting.h"
#include "sources/FrameForms.h"
#include "sources/video/VideoInput.h"

#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <iostream>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr auto kRetryPeriod = std::chrono::seconds(1);

// One write per line, so that lines of the producer thread and the viewer's never mix.
void Say(const std::string& line) { std::cout << line + '\n' << std::flush; }

Clock::duration Seconds(double value) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(value));
}

// What both video sources share: the input, its stop flag, the fitter with the crop.
class VideoDevice : public SourceDevice {
 protected:
  // name begins the source's lines, e.g. "Video source".
  explicit VideoDevice(std::string name)
      : m_Input(&m_Stop),
        m_Name(std::move(name)),
        // Video carries no spacing: QUILLON_SPACING, else unknown.
        m_Spacing(FrameForm::GivenSpacing(0, 0, FrameForm::SpacingSetting())),
        m_SpacingGiven(FrameForm::SpacingGivenText(0, 0, "the video")) {
    std::string line;
    m_Fitter.SetCrop(ResolveCrop(ReadCropSetting(), ImageRect(), &line));
    if (!line.empty()) Announce(line);
  }
  void InterruptProducer() override { m_Stop = true; }
  // Fits and publishes the input's frame; false when it cannot be fitted.
  bool Show() {
    SourceFrame* frame = BeginFrame(nullptr);
    if (!m_Fitter.Fit(m_Input.Pixels(), m_Input.Width(), m_Input.Height(), m_Input.Components(),
                      static_cast<long>(m_Input.Width()) * m_Input.Components(), frame))
      return false;
    SetFrameSpacing(frame, m_Name, m_Spacing, m_Fitter.Scale(), m_SpacingGiven);
    frame->acquisitionTime = AcquisitionTimeText(std::chrono::system_clock::now());
    PublishFrame(frame);
    return true;
  }

  std::atomic<bool> m_Stop{false};  // set when the producer is to stop; polled by FFmpeg's calls
  VideoInput m_Input;               // used by the producer thread only (and the factory before it)
  ImageFitter m_Fitter;
  const std::string m_Name;
  const FrameSpacing m_Spacing;
  const std::string m_SpacingGiven;
};

class VideoReplaySource : public VideoDevice {
 public:
  VideoReplaySource(std::string path, bool loop) : VideoDevice("Replay source"), m_Path(std::move(path)), m_Loop(loop) {}
  ~VideoReplaySource() override { StopProducer(); }

  bool Open(std::string* reason) { return m_Input.Open({m_Path, "", ""}, kOpenTimeout, reason); }
  std::string Description() const { return "video, " + m_Input.Description(); }
  bool SizeRefused() const { return m_Input.SizeRefused(); }

 private:
  void Produce() override;
  std::string CountsLine(const SourceCounts& counts) const override {
    return "Replay source: " + std::to_string(counts.produced) + " frames, " + std::to_string(counts.dropped) +
           " dropped, loop " + std::to_string(m_Pass.load());
  }

  const std::string m_Path;
  const bool m_Loop;
  bool m_FailureShown = false;
  std::atomic<long> m_Pass{0};
};

void VideoReplaySource::Produce() {
  m_Stop = false;
  SetLink(SourceLink::kProducing);
  // The first pass reads from where the factory's probe left the file.
  bool rewound = m_Pass == 0;
  Clock::time_point passStart = Clock::now();
  const double period = m_Input.FrameRate() > 0 ? 1 / m_Input.FrameRate() : 1.0 / GetSettingNumber("QUILLON_FRAME_RATE");
  for (;;) {
    std::string reason;
    if (!rewound && !m_Input.Rewind() && !m_Input.Open({m_Path, "", ""}, kOpenTimeout, &reason)) {
      if (!StopRequested()) Say("Replay source: " + m_Path + " cannot be read again (" + reason + ")");
      SetLink(SourceLink::kEnded);
      while (WaitUntil(Clock::now() + std::chrono::hours(1))) {
      }
      return;
    }
    rewound = false;
    ++m_Pass;
    double first = 0, last = 0;
    long frames = 0;
    for (;;) {
      std::string reason;
      const VideoInput::Result result = m_Input.Next(std::chrono::seconds(10), &reason);
      if (StopRequested()) return;
      if (result == VideoInput::Result::kEnd) break;
      if (result == VideoInput::Result::kFailed) {
        CountRejected();
        if (!m_FailureShown)
          Say("Replay source: a frame of " + m_Path + " cannot be read (" + reason +
              "); such frames are counted as rejected and skipped");
        m_FailureShown = true;
        if (m_Input.TimedOut()) break;
        continue;
      }
      if (frames++ == 0) first = m_Input.Seconds();
      last = std::max(last, m_Input.Seconds());
      // Presentation times from the pass's first frame; never earlier than the one before.
      const Clock::time_point due = passStart + Seconds(std::max(0.0, m_Input.Seconds() - first));
      if (!WaitUntil(due)) return;
      // Late by more than a second (a stalled machine or a slow disk): go on from now, no burst.
      const Clock::duration late = Clock::now() - due;
      if (late > std::chrono::seconds(1)) passStart += late;
      if (!Show()) CountRejected();
    }
    if (!m_Loop || frames == 0) {
      // The last frame stays on the screen.
      SetLink(SourceLink::kEnded);
      while (WaitUntil(Clock::now() + std::chrono::hours(1))) {
      }
      return;
    }
    // The next pass starts one frame period after the last frame.
    passStart += Seconds(last - first + period);
  }
}

class LiveVideoSource : public VideoDevice {
 public:
  explicit LiveVideoSource(VideoInput::Options options) : VideoDevice("Video source"), m_Options(std::move(options)) {}
  ~LiveVideoSource() override { StopProducer(); }

 private:
  void Produce() override;
  std::string CountsLine(const SourceCounts& counts) const override {
    return "Video source: " + std::to_string(counts.produced) + " frames, " + std::to_string(counts.dropped) +
           " dropped, " + std::to_string(counts.rejected) + " rejected";
  }

  const VideoInput::Options m_Options;
};

void LiveVideoSource::Produce() {
  m_Stop = false;
  bool reported = false;  // the current state (nothing to open) is already on the console
  SetLink(SourceLink::kDisconnected);
  for (;;) {
    const Clock::time_point attempt = Clock::now();
    std::string reason;
    if (m_Input.Open(m_Options, kOpenTimeout, &reason)) {
      Say("Video source: receiving " + m_Options.url + ": " + m_Input.Description());
      SetLink(SourceLink::kProducing);
      reported = false;
      bool failureShown = false;
      for (;;) {
        const VideoInput::Result result = m_Input.Next(kVideoStallTimeout, &reason);
        if (StopRequested()) {
          m_Input.Close();
          return;
        }
        if (result == VideoInput::Result::kFrame) {
          if (!Show()) CountRejected();
          continue;
        }
        if (result == VideoInput::Result::kEnd) {
          Say("Video source: " + m_Options.url + " ended, reopening");
          break;
        }
        if (m_Input.TimedOut()) {
          Say("Video source: " + m_Options.url + " stalled (no frame for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kVideoStallTimeout).count()) +
              " s), reopening");
          break;
        }
        CountRejected();
        if (!failureShown) Say("Video source: a frame cannot be decoded (" + reason + "); skipped");
        failureShown = true;
      }
      SetLink(SourceLink::kDisconnected);
      m_Input.Close();
      reported = true;
    } else {
      if (StopRequested()) return;
      if (!reported) Say("Video source: cannot open " + m_Options.url + " (" + reason + "), retrying");
      reported = true;
    }
    if (!WaitUntil(attempt + kRetryPeriod)) return;
  }
}

}  // namespace

std::shared_ptr<SourceDevice> MakeVideoReplaySource(const std::string& path, bool loop) {
  auto source = std::make_shared<VideoReplaySource>(path, loop);
  std::string reason;
  if (!source->Open(&reason)) {
    // A video FFmpeg knows, but of a size that is not played: the size is the fault.
    if (source->SizeRefused()) {
      Say("Replay source: " + path + ": video, " + reason);
      return nullptr;
    }
    Say("Replay source: " + path +
        ": unknown format (.mha, .mhd, .nrrd, .nhdr, a DICOM file, a video file or a folder of numbered .tif files "
        "play; FFmpeg: " + reason + ")");
    return nullptr;
  }
  Say("Replay source: playing " + path + " (" + source->Description() + "), loop " + (loop ? "on" : "off") +
      "; scanner settings do not change it");
  return source;
}

std::shared_ptr<SourceDevice> MakeVideoSource() {
  VideoInput::Options options{GetSettingString("QUILLON_VIDEO"), GetSettingString("QUILLON_VIDEO_SIZE"),
                              GetSettingString("QUILLON_VIDEO_FORMAT"), VideoInput::kStreamProtocols};
  if (options.url.empty()) {
    Say("Video source: QUILLON_VIDEO names no stream or device");
    return nullptr;
  }
  bool everyAddress;
  std::string reason;
  if (!VideoInput::CheckUrl(options.url, options.protocols, &everyAddress, &reason)) {
    Say("Video source: " + options.url + " is not opened (" + reason + ")");
    return nullptr;
  }
  Say("Video source: frames from " + options.url +
      "; mode, gain, focus and contrast are kept by the viewer and do not change the video");
  if (everyAddress)
    Say("Video source: " + options.url + " listens on every address of this machine (open to other machines)");
  return std::make_shared<LiveVideoSource>(std::move(options));
}
