#include "sources/video/VideoSource.h"

#include "base/Console.h"
#include "base/OperatorLine.h"
#include "platform/Settings.h"
#include "sources/CropSetting.h"
#include "sources/FrameForms.h"
#include "sources/PacedPlayer.h"
#include "sources/video/VideoInput.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kOpenTimeout = std::chrono::seconds(5);
constexpr auto kRetryPeriod = std::chrono::seconds(1);

// What both video sources share: the input, its stop flag, the fitter with the crop. Base is
// the device the source is: the paced player for a file, the plain device for a live stream.
template <class Base>
class VideoDevice : public Base {
 protected:
  // name begins the source's lines, e.g. "Video source"; base takes the rest.
  template <class... BaseArguments>
  explicit VideoDevice(std::string name, BaseArguments&&... base)
      : Base(std::forward<BaseArguments>(base)...),
        m_Input(&m_Stop),
        m_Name(std::move(name)),
        // Video carries no spacing: QUILLON_SPACING, else unknown.
        m_Spacing(FrameForm::GivenSpacing(0, 0, FrameForm::SpacingSetting())),
        m_SpacingGiven(FrameForm::SpacingGivenText(0, 0, "the video")) {
    std::string line;
    m_Fitter.SetCrop(ResolveCrop(ReadCropSetting(), ImageRect(), &line));
    m_Fitter.SetSpacing(m_Spacing);
    if (!line.empty()) this->Announce(line);
  }
  void InterruptProducer() override { m_Stop = true; }
  // Fits and publishes the input's frame with that acquisition time; false when it cannot be fitted.
  bool Publish(const std::string& acquisitionTime) {
    SourceFrame* frame = this->BeginFrame(nullptr);
    if (!m_Fitter.Fit(m_Input.Pixels(), m_Input.Width(), m_Input.Height(), m_Input.Components(),
                      static_cast<long>(m_Input.Width()) * m_Input.Components(), frame)) {
      this->NoteRefusal(m_Name, m_Fitter.Refusal());
      return false;
    }
    this->SetFrameSpacing(frame, m_Name, m_Spacing, m_Fitter.Scale(), m_SpacingGiven, m_Fitter.ColumnScale());
    frame->depth = FrameDepth{0.0, false, m_Fitter.Rows()};
    frame->acquisitionTime = acquisitionTime;
    this->PublishFrame(frame);
    return true;
  }

  // Declared before m_Input, which keeps its address: members are destroyed in reverse order, so
  // the flag outlives the input.
  std::atomic<bool> m_Stop{false};  // set when the producer is to stop; polled by FFmpeg's calls
  VideoInput m_Input;               // used by the producer thread only (and the factory before it)
  ImageFitter m_Fitter;
  const std::string m_Name;
  const FrameSpacing m_Spacing;
  const std::string m_SpacingGiven;
};

// A video file, paced by its frames' presentation times as recordings are by theirs. A frame
// whose time is not at least 1 ms after the one before (all-zero, repeated or missing times) and
// a gap longer than QUILLON_REPLAY_MAX_GAP play as one frame period, each said once.
class VideoReplaySource : public VideoDevice<PacedPlayer> {
 public:
  VideoReplaySource(std::string path, bool loop) : VideoDevice("Replay source", std::move(path), loop) {}
  ~VideoReplaySource() override { StopProducer(); }

  bool Open(std::string* reason);
  std::string Description() const { return "video, " + m_Input.Description(); }
  bool SizeRefused() const { return m_Input.SizeRefused(); }

 private:
  void ProducerStarts() override { m_Stop = false; }
  bool StartPass(bool rewind, std::string* reason) override;
  Step NextFrame(double* offset, std::string* which, std::string* reason) override;
  Shown ShowFrame(const std::string& acquisitionTime, std::string*, std::string*) override {
    return Publish(acquisitionTime) ? Shown::kShown : Shown::kNotFitted;
  }

  // Set by Open.
  double m_MaxGap = 5;
  double m_Period = 0;      // seconds: one frame period, as a stand-in for a time that cannot pace
  std::string m_PeriodText;  // its rate and where it comes from, for the console
  // The pass being played (producer thread only).
  long m_Decoded = 0;    // frames decoded in this pass
  double m_Before = 0;   // presentation time of the frame before
  double m_Offset = 0;   // seconds from the pass's start of the frame decoded last
  bool m_PassOver = false;
  bool m_NotAfterSaid = false;
  bool m_GapSaid = false;
};

bool VideoReplaySource::Open(std::string* reason) {
  if (!m_Input.Open({m_Path, "", ""}, kOpenTimeout, reason)) return false;
  m_MaxGap = static_cast<double>(GetSettingNumber("QUILLON_REPLAY_MAX_GAP"));
  // The stream's own rate, unless its period is longer than a gap that is kept (0.002 fps) or it
  // is faster than a frame rate the viewer takes.
  const double rate = m_Input.FrameRate();
  const bool streamRate = rate > 0 && rate <= 1000 && 1 / rate <= m_MaxGap;
  const double framesPerSecond = streamRate ? rate : static_cast<double>(GetSettingNumber("QUILLON_FRAME_RATE"));
  m_Period = 1 / framesPerSecond;
  char text[96];
  snprintf(text, sizeof text, "%g frames per second, %s", framesPerSecond,
           streamRate ? "the stream's rate" : "QUILLON_FRAME_RATE");
  m_PeriodText = text;
  return true;
}

bool VideoReplaySource::StartPass(bool rewind, std::string* reason) {
  m_Decoded = 0;
  m_Offset = 0;
  m_PassOver = false;
  // The first pass reads from where the factory's probe left the file.
  return !rewind || m_Input.Rewind() || m_Input.Open({m_Path, "", ""}, kOpenTimeout, reason);
}

PacedPlayer::Step VideoReplaySource::NextFrame(double* offset, std::string* which, std::string* reason) {
  // The next pass starts one frame period after the last frame.
  *offset = m_Offset + m_Period;
  if (m_PassOver) return Step::kEnd;
  const VideoInput::Result result = m_Input.Next(std::chrono::seconds(10), reason);
  if (result == VideoInput::Result::kEnd || StopRequested()) return Step::kEnd;
  if (result == VideoInput::Result::kFailed) {
    *which = "a frame";
    m_PassOver = m_Input.TimedOut();
    return Step::kUnreadable;
  }
  const double time = m_Input.Seconds();
  if (m_Decoded > 0) {
    const FrameStep step = PaceStep(m_Before, time, m_Period, m_MaxGap, true);
    m_Offset += step.seconds;
    char line[320];
    if (step.kind == StepKind::kNotAfter && !m_NotAfterSaid) {
      m_NotAfterSaid = true;
      snprintf(line, sizeof line,
               "Replay source: frame %ld of %s is not timed 1 ms or more after the frame before it (%g s, then %g s); such frames "
               "play one frame period after it (%s)",
               m_Decoded, m_Path.c_str(), m_Before, time, m_PeriodText.c_str());
      Announce(line);
    }
    if (step.kind == StepKind::kGap && !m_GapSaid) {
      m_GapSaid = true;
      snprintf(line, sizeof line,
               "Replay source: gaps longer than %g s (QUILLON_REPLAY_MAX_GAP) play as one frame period (%s); the first, "
               "%g s, before frame %ld",
               m_MaxGap, m_PeriodText.c_str(), time - m_Before, m_Decoded);
      Announce(line);
    }
  }
  ++m_Decoded;
  m_Before = time;
  *offset = m_Offset;
  return Step::kFrame;
}

class LiveVideoSource : public VideoDevice<SourceDevice> {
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
  SetSourceWaiting("waiting for frames from " + m_Options.url);
  for (;;) {
    const Clock::time_point attempt = Clock::now();
    std::string reason;
    if (m_Input.Open(m_Options, kOpenTimeout, &reason)) {
      OperatorSay("Video source: receiving " + m_Options.url + ": " + m_Input.Description());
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
          SetNextFrameStart(m_Input.PacketRead());  // received: its decode is part of the latency
          if (!Publish(AcquisitionTimeText(std::chrono::system_clock::now()))) CountRejected();
          continue;
        }
        if (result == VideoInput::Result::kEnd) {
          Announce("Video source: " + m_Options.url + " ended, reopening");
          break;
        }
        if (m_Input.TimedOut()) {
          Announce("Video source: " + m_Options.url + " stalled (no frame for " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kVideoStallTimeout).count()) +
              " s), reopening");
          break;
        }
        CountRejected();
        if (!failureShown) OperatorSay("Video source: a frame cannot be decoded (" + reason + "); skipped");
        failureShown = true;
      }
      SetLink(SourceLink::kDisconnected);
      m_Input.Close();
      reported = true;
    } else {
      if (StopRequested()) return;
      if (!reported) Announce("Video source: cannot open " + m_Options.url + " (" + reason + "), retrying");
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
      OperatorSay("Replay source: " + path + ": video, " + reason);
      return nullptr;
    }
    OperatorSay("Replay source: " + path +
        ": unknown format (.mha, .mhd, .nrrd, .nhdr, a DICOM file, a video file or a folder of numbered .tif files "
        "play; FFmpeg: " + reason + ")");
    return nullptr;
  }
  AnnounceSourceLine("Replay source: playing " + path + " (" + source->Description() + "), loop " + (loop ? "on" : "off") +
      "; scanner settings do not change it");
  return source;
}

std::shared_ptr<SourceDevice> MakeVideoSource() {
  VideoInput::Options options{GetSettingString("QUILLON_VIDEO"), GetSettingString("QUILLON_VIDEO_SIZE"),
                              GetSettingString("QUILLON_VIDEO_FORMAT"), VideoInput::kStreamProtocols};
  if (options.url.empty()) {
    OperatorSay("Video source: QUILLON_VIDEO names no stream or device");
    return nullptr;
  }
  bool everyAddress;
  std::string reason;
  if (!VideoInput::CheckUrl(options.url, options.protocols, &everyAddress, &reason)) {
    OperatorSay("Video source: " + options.url + " is not opened (" + reason + ")");
    return nullptr;
  }
  OperatorSay("Video source: frames from " + options.url +
      "; mode, gain, focus and contrast are kept by the viewer and do not change the video");
  if (everyAddress)
    OperatorSay("Video source: " + options.url + " listens on every address of this machine (open to other machines)");
  return std::make_shared<LiveVideoSource>(std::move(options));
}
