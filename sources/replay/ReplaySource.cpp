/*
 * Plays an opened Recording through PacedPlayer, or hands the path to the video player. NextFrame
 * only picks an index and its offset from the schedule; ShowFrame then reads that frame, fits it
 * and publishes it. The two are linked by m_Current, so ShowFrame depends on the NextFrame before
 * it. Schedule, crop and spacing are settled once in the constructor and hold for every pass.
 */
#include "sources/replay/ReplaySource.h"

#include "platform/Settings.h"
#include "sources/CropSetting.h"
#include "sources/FrameForms.h"
#include "sources/replay/Recording.h"
#include "sources/video/VideoSource.h"

#include <cmath>
#include <iostream>

namespace {

// Looping is on unless the value, in any case, is one of four words: "OFF" is lowered to "off" and
// gives false, while an empty value or "2" gives true.
bool LoopSetting() {
  std::string value = GetSettingString("QUILLON_REPLAY_LOOP");
  for (char& c : value) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return !(value == "0" || value == "off" || value == "false" || value == "no");
}

class ReplaySource : public PacedPlayer {
 public:
  ReplaySource(std::unique_ptr<Recording> recording, std::string path, bool loop)
      : PacedPlayer(std::move(path), loop), m_Recording(std::move(recording)) {
    const double rate = static_cast<double>(GetSettingNumber("QUILLON_FRAME_RATE"));
    const double maxGap = static_cast<double>(GetSettingNumber("QUILLON_REPLAY_MAX_GAP"));
    std::vector<std::string> notes;
    m_Schedule = MakeReplaySchedule(m_Recording->m_Seconds, m_Recording->m_Timed, rate, maxGap, &notes);
    for (const std::string& note : notes) Announce(note);
    m_Spacing = FrameForm::GivenSpacing(m_Recording->m_SpacingX, m_Recording->m_SpacingY, FrameForm::SpacingSetting());
    m_SpacingGiven = FrameForm::SpacingGivenText(m_Recording->m_SpacingX, m_Recording->m_SpacingY, "the recording");
    std::string line;
    m_Fitter.SetCrop(ResolveCrop(ReadCropSetting(), m_Recording->m_ImageArea, &line));
    m_Fitter.SetSpacing(m_Spacing);
    if (!line.empty()) Announce(line);
    // The callback keeps a pointer to this object, which owns the recording that holds the
    // callback.
    m_Recording->m_Stopping = [this] { return StopRequested(); };
  }
  // The producer thread calls NextFrame and ShowFrame, which use the members below, so it has to
  // stop before they are destroyed. The base class destructor would run too late for that.
  ~ReplaySource() override { StopProducer(); }

 private:
  // Frames are read when they are due, not before.
  bool StartPass(bool, std::string*) override {
    // Only the index goes back; the recording stays open, and a compressed one starts its stream
    // again when an earlier frame is asked for.
    m_Next = 0;
    return true;
  }
  Step NextFrame(double* offset, std::string*, std::string*) override;
  Shown ShowFrame(const std::string& acquisitionTime, std::string* which, std::string* reason) override;
  long FramesPerPass() const override { return static_cast<long>(m_Schedule.offsets.size()); }

  // Used by the producer thread only (and by the constructor before it starts).
  std::unique_ptr<Recording> m_Recording;
  ReplaySchedule m_Schedule;
  ImageFitter m_Fitter;
  RecordedImage m_Image;
  FrameSpacing m_Spacing;      // mm per recorded pixel as taken; unknown when not known
  std::string m_SpacingGiven;  // what the recording gives, for the console
  long m_Next = 0;             // the frame NextFrame gives next
  long m_Current = 0;          // the frame NextFrame gave last
};

PacedPlayer::Step ReplaySource::NextFrame(double* offset, std::string*, std::string*) {
  const std::vector<double>& offsets = m_Schedule.offsets;
  // The end of a pass has an offset too, the last frame's plus the loop pause: offsets 0, 0.1 and
  // 0.2 with a pause of 0.1 end at 0.3. Without frames the pause alone counts.
  if (m_Next >= static_cast<long>(offsets.size())) {
    *offset = (offsets.empty() ? 0.0 : offsets.back()) + m_Schedule.loopPause;
    return Step::kEnd;
  }
  // m_Next already points past this frame when ShowFrame runs, so the index is kept in m_Current.
  m_Current = m_Next++;
  *offset = offsets[m_Current];
  return Step::kFrame;
}

PacedPlayer::Shown ReplaySource::ShowFrame(const std::string& acquisitionTime, std::string* which,
                                           std::string* reason) {
  if (!m_Recording->Read(m_Current, &m_Image, reason)) {
    *which = "frame " + std::to_string(m_Current);
    return Shown::kUnreadable;
  }
  // Begun only after the read succeeded, so an unreadable frame never gets here. Palette frames
  // hold one index byte per pixel, hence their row length is the width alone.
  SourceFrame* target = BeginFrame(nullptr);
  const bool fitted =
      m_Recording->m_Palette.empty()
          ? m_Fitter.Fit(m_Image.pixels.data(), m_Image.width, m_Image.height, m_Image.components,
                         static_cast<long>(m_Image.width) * m_Image.components, target)
          : m_Fitter.FitIndexed(m_Image.pixels.data(), m_Image.width, m_Image.height, m_Image.width,
                                m_Recording->m_Palette.data(), target);
  if (!fitted) {
    *reason = m_Fitter.Refusal();
    return Shown::kNotFitted;
  }
  // The scales are those of the fit just made, so this has to follow it.
  SetFrameSpacing(target, "Replay source", m_Spacing, m_Fitter.Scale(), m_SpacingGiven, m_Fitter.ColumnScale());
  // NaN means that the row is unknown. The flag beside the value tells that 0.0 from a real depth
  // zero at row 0.
  const double zero = m_Recording->m_DepthZeroRow;
  target->depth = FrameDepth{std::isnan(zero) ? 0.0 : m_Fitter.FrameRow(zero), !std::isnan(zero), m_Fitter.Rows()};
  target->acquisitionTime = acquisitionTime;
  // Published last, once spacing, depth and time are filled in.
  PublishFrame(target);
  return Shown::kShown;
}

}  // namespace

std::shared_ptr<SourceDevice> MakeReplaySource() {
  const std::string path = GetSettingString("QUILLON_REPLAY");
  if (path.empty()) {
    std::cout << "Replay source: QUILLON_REPLAY names no recording" << std::endl;
    return nullptr;
  }
  // Asked first, because OpenRecording has no reader for such files. Folders and special files are
  // not "other files" and go on to OpenRecording, which gives the reason for a refusal.
  if (IsOtherFile(path)) return MakeVideoReplaySource(path, LoopSetting());
  std::string reason;
  std::unique_ptr<Recording> recording = OpenRecording(path, &reason);
  if (!recording) {
    std::cout << "Replay source: " << path << ": " << reason << std::endl;
    return nullptr;
  }
  // The description has to be used before the recording is moved into the source below.
  const bool loop = LoopSetting();
  // Also the run log's record of the file opened.
  AnnounceSourceLine("Replay source: playing " + path + " (" + recording->m_Description + "), loop " +
                     (loop ? "on" : "off") + "; scanner settings do not change it");
  return std::make_shared<ReplaySource>(std::move(recording), path, loop);
}
