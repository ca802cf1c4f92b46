#include "sources/replay/ReplaySource.h"

#include "platform/Settings.h"
#include "sources/CropSetting.h"
#include "sources/FrameForms.h"
#include "sources/replay/Recording.h"
#include "sources/video/VideoSource.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <iostream>

namespace {

bool LoopSetting() {
  std::string value = GetSettingString("QUILLON_REPLAY_LOOP");
  for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return !(value == "0" || value == "off" || value == "false" || value == "no");
}

class ReplaySource : public SourceDevice {
 public:
  ReplaySource(std::unique_ptr<Recording> recording, std::string path, bool loop)
      : m_Recording(std::move(recording)), m_Path(std::move(path)), m_Loop(loop) {
    const double rate = static_cast<double>(GetSettingNumber("QUILLON_FRAME_RATE"));
    const double maxGap = static_cast<double>(GetSettingNumber("QUILLON_REPLAY_MAX_GAP"));
    std::vector<std::string> notes;
    m_Schedule = MakeReplaySchedule(m_Recording->m_Seconds, m_Recording->m_Timed, rate, maxGap, &notes);
    for (const std::string& note : notes) Announce(note);
    m_Spacing = FrameForm::GivenSpacing(m_Recording->m_SpacingX, m_Recording->m_SpacingY, FrameForm::SpacingSetting());
    m_SpacingGiven = FrameForm::SpacingGivenText(m_Recording->m_SpacingX, m_Recording->m_SpacingY, "the recording");
    std::string line;
    m_Fitter.SetCrop(ResolveCrop(ReadCropSetting(), m_Recording->m_ImageArea, &line));
    if (!line.empty()) Announce(line);
    m_Recording->m_Stopping = [this] { return StopRequested(); };
  }
  ~ReplaySource() override { StopProducer(); }

 private:
  void Produce() override;
  std::string CountsLine(const SourceCounts& counts) const override {
    return "Replay source: " + std::to_string(counts.produced) + " frames, " + std::to_string(counts.dropped) +
           " dropped, loop " + std::to_string(m_Pass.load());
  }
  bool PlayFrame(long frame, std::chrono::system_clock::time_point acquired);

  // Used by the producer thread only (and by the constructor before it starts).
  std::unique_ptr<Recording> m_Recording;
  std::string m_Path;
  bool m_Loop;
  ReplaySchedule m_Schedule;
  ImageFitter m_Fitter;
  RecordedImage m_Image;
  bool m_FailureShown = false;
  FrameSpacing m_Spacing;      // mm per recorded pixel as taken; unknown when not known
  std::string m_SpacingGiven;  // what the recording gives, for the console
  long long m_LastAcquired = LLONG_MIN / 2;  // ms since 1970 of the last frame's acquisition time
  std::atomic<long> m_Pass{0};  // passes begun; read by the counts line
};

// Pacing and acquisition times start when the viewer takes frame 0 of the first pass (its window
// is up), so that no frame is lost at the start. A frame's acquisition time is the time frame 0
// was handed over plus the frame's offset in the schedule; each pass continues the times of the
// one before, so they run forwards like a live source's, across passes and midnights.
void ReplaySource::Produce() {
  using Clock = std::chrono::steady_clock;
  // Offsets to the microsecond, so that recorded times a whole number of ms apart stay so. They
  // are finite and at most QUILLON_REPLAY_MAX_GAP apart; a pass of more than 30 years is still
  // kept within what the clock can count.
  auto seconds = [](double value) {
    return std::chrono::round<std::chrono::microseconds>(std::chrono::duration<double>(std::min(value, 1e9)));
  };
  Clock::time_point passStart = Clock::now();
  std::chrono::system_clock::time_point acquiredStart = std::chrono::system_clock::now();
  bool paced = false;  // frame 0 has been taken (or could not be read): pacing runs
  const long frames = m_Recording->Frames();
  SetLink(SourceLink::kProducing);
  for (;;) {
    ++m_Pass;
    for (long frame = 0; frame < frames; ++frame) {
      if (paced) {
        const Clock::time_point due = passStart + seconds(m_Schedule.offsets[frame]);
        if (!WaitUntil(due)) return;
        // Late by more than a second (a stalled machine or a slow disk): go on from now, no burst.
        const Clock::duration late = Clock::now() - due;
        if (late > std::chrono::seconds(1)) {
          passStart += late;
          acquiredStart += std::chrono::duration_cast<std::chrono::system_clock::duration>(late);
        }
      } else {
        acquiredStart = std::chrono::system_clock::now();
      }
      const auto acquired = acquiredStart + seconds(m_Schedule.offsets[frame]);
      const bool played = PlayFrame(frame, acquired);
      if (!played) CountRejected();
      if (!paced) {
        if (played && !WaitUntilTaken()) return;
        passStart = Clock::now();
        paced = true;
      }
    }
    if (!m_Loop) {
      // The last frame stays on the screen.
      SetLink(SourceLink::kEnded);
      while (WaitUntil(Clock::now() + std::chrono::hours(1))) {
      }
      return;
    }
    const double pass = m_Schedule.offsets.back() + m_Schedule.loopPause;
    passStart += seconds(pass);
    acquiredStart += seconds(pass);
  }
}

bool ReplaySource::PlayFrame(long frame, std::chrono::system_clock::time_point acquired) {
  std::string reason;
  if (!m_Recording->Read(frame, &m_Image, &reason)) {
    if (StopRequested()) return false;  // given up for the stop, not a fault of the frame
    if (!m_FailureShown)
      std::cout << "Replay source: frame " << frame << " of " << m_Path << " cannot be read (" << reason
                << "); such frames are counted as rejected and skipped" << std::endl;
    m_FailureShown = true;
    return false;
  }
  SourceFrame* target = BeginFrame(nullptr);
  const bool fitted =
      m_Recording->m_Palette.empty()
          ? m_Fitter.Fit(m_Image.pixels.data(), m_Image.width, m_Image.height, m_Image.components,
                         static_cast<long>(m_Image.width) * m_Image.components, target)
          : m_Fitter.FitIndexed(m_Image.pixels.data(), m_Image.width, m_Image.height, m_Image.width,
                                m_Recording->m_Palette.data(), target);
  if (!fitted) return false;
  SetFrameSpacing(target, "Replay source", m_Spacing, m_Fitter.Scale(), m_SpacingGiven);
  // Times are given to the millisecond: frames recorded less than 1 ms apart (or at one time)
  // still get increasing times.
  const long long milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(acquired.time_since_epoch()).count();
  m_LastAcquired = std::max(milliseconds, m_LastAcquired + 1);
  target->acquisitionTime = AcquisitionTimeText(std::chrono::system_clock::time_point(std::chrono::milliseconds(m_LastAcquired)));
  PublishFrame(target);
  return true;
}

}  // namespace

ReplaySchedule MakeReplaySchedule(const std::vector<double>& seconds, bool timed, double framesPerSecond,
                                  double maxGapSeconds, std::vector<std::string>* notes) {
  ReplaySchedule schedule;
  const double period = 1.0 / std::max(1e-3, framesPerSecond);
  char line[256];
  for (size_t i = 0; timed && i < seconds.size(); ++i)
    if (!std::isfinite(seconds[i])) {
      timed = false;
      snprintf(line, sizeof line,
               "Replay source: the time of frame %zu (%g) is not a finite number; the recording plays at %g frames "
               "per second (QUILLON_FRAME_RATE)",
               i, seconds[i], framesPerSecond);
      if (notes) notes->push_back(line);
    }
  schedule.offsets.resize(seconds.size());
  long shortened = 0;
  size_t firstShortened = 0;
  double firstGap = 0;
  for (size_t i = 1; i < seconds.size(); ++i) {
    double step = timed ? std::max(0.0, seconds[i] - seconds[i - 1]) : period;
    if (!(step <= maxGapSeconds)) {  // also a difference too large for a double
      if (shortened++ == 0) firstShortened = i, firstGap = step;
      step = period;
    }
    schedule.offsets[i] = schedule.offsets[i - 1] + step;
  }
  if (shortened && notes) {
    snprintf(line, sizeof line,
             "Replay source: %ld gap%s longer than %g s (QUILLON_REPLAY_MAX_GAP) play%s as one frame period; the first, "
             "%g s, before frame %zu",
             shortened, shortened == 1 ? "" : "s", maxGapSeconds, shortened == 1 ? "s" : "", firstGap, firstShortened);
    notes->push_back(line);
  }
  // Between passes: the recording's mean frame period.
  schedule.loopPause = period;
  if (timed && seconds.size() >= 2 && schedule.offsets.back() > 0)
    schedule.loopPause = schedule.offsets.back() / static_cast<double>(seconds.size() - 1);
  return schedule;
}

std::shared_ptr<SourceDevice> MakeReplaySource() {
  const std::string path = GetSettingString("QUILLON_REPLAY");
  if (path.empty()) {
    std::cout << "Replay source: QUILLON_REPLAY names no recording" << std::endl;
    return nullptr;
  }
  if (IsOtherFile(path)) return MakeVideoReplaySource(path, LoopSetting());
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording(path, &reason);
  if (!recording) {
    std::cout << "Replay source: " << path << ": " << reason << std::endl;
    return nullptr;
  }
  const bool loop = LoopSetting();
  std::cout << "Replay source: playing " << path << " (" << recording->m_Description << "), loop "
            << (loop ? "on" : "off") << "; scanner settings do not change it" << std::endl;
  return std::make_shared<ReplaySource>(std::move(recording), path, loop);
}
