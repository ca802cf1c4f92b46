#include "display/OperatorOverlays.h"

#include "calibration/AffineCalibration.h"
#include "calibration/CalibrationProcedure.h"
#include "display/CalibrationGuide.h"
#include "display/ScreenText.h"
#include "display/KeyTable.h"
#include "display/MessageArea.h"
#include "platform/Settings.h"
#include "processing/FrameProcessor.h"
#include "base/FrameSpacing.h"
#include "base/FrameAccounting.h"
#include "scanner/Scanner.h"
#include "display/Display.h"
#include "base/PictureWatchdog.h"
#include "base/RunLog.h"
#include "sources/SourceDevice.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cstdio>
#include <cmath>
#include <iostream>
#include <map>

bool statusLineVisible = false;
bool keyListVisible = false;
bool depthScaleVisible = false;

namespace {

using Clock = std::chrono::steady_clock;

const auto kStatusRefresh = std::chrono::milliseconds(500);
const auto kHintSeconds = std::chrono::seconds(5);
const int kMargin = 16;  // window pixels between a text block and the screen's edge (the border is 10)

// Opaque, so that the blocks are drawn without blending (a read of every pixel under them).
const TextStyle kBannerStyle = {{255, 255, 255, 255}, {190, 0, 0, 255}, 6};
const TextStyle kHeldStyle = {{255, 255, 255, 255}, {0, 70, 170, 255}, 6};
const TextStyle kPanelStyle = {{255, 255, 255, 255}, {0, 0, 0, 255}, 4};
const TextStyle kKeysStyle = {{255, 255, 255, 255}, {0, 0, 0, 255}, 4};

GlyphTable glyphs;
int glyphAttempts = 0;  // the font is read back at the first displays; given up after a few
TextBlock banner, status, keys, hint, heldBanner;
std::map<int, TextBlock> depthLabels;  // by depth in mm
TextBlock unitLabel;                   // the scale's "mm"
bool scaleHiddenSaid = false;         // the line for an unknown spacing was written
bool topZeroSaid = false;             // the line for a depth zero taken at the picture's top was written
Clock::time_point startTime;
Clock::time_point nextStatus;  // the status text's next renewal
bool statusDue = false;        // renewed at the next display, whatever the time
bool redrawWanted = false;     // a key changed what the overlays show
bool bannerShown = false;      // the last display showed the banner
PictureState bannerState = PictureState::kNoFrameYet;  // of the last display
Clock::time_point nextBanner;  // the banner's text is renewed at most twice a second

// Counts at the last renewals, for rates over the last second.
struct CountSample {
  Clock::time_point when;
  long delivered = 0, drawn = 0;
};
CountSample samples[4];
int sampleCount = 0;

bool started = false;  // startTime is set: the first display has run
bool hintGone = false;  // the display after the hint's time has been asked for

// From the first display: a window that comes up late still shows the hint its full time.
bool HintShown(Clock::time_point now) {
  return started && now < startTime + kHintSeconds;
}

// Whole window pixels per glyph pixel: larger text on a large screen.
int TextScale() {
  return windowWidth >= 1600 && windowHeight >= 1000 ? 2 : 1;
}

std::string LinkText(SourceLink link) {
  switch (link) {
    case SourceLink::kProducing: return "connected";
    case SourceLink::kDisconnected: return "disconnected";
    case SourceLink::kEnded: return "ended";
  }
  return "?";
}

bool IsIdentity(const Matrix3& matrix) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      if (matrix[i][j] != (i == j ? 1.0 : 0.0)) return false;
  return true;
}

StatusFigures CurrentFigures(Clock::time_point now) {
  StatusFigures figures;
  figures.source = GetSettingString("QUILLON_SCANNER");
  SourceLink link = SourceLink::kProducing;
  figures.link = GetSourceLink(&link) ? LinkText(link) : "none";
  const SourceFrameCounts counts = CurrentSourceCounts();
  figures.countsKnown = counts.known;
  figures.dropped = counts.dropped;
  figures.rejected = counts.rejected;
  figures.drawn = frameAccounting.Drawn();

  // Rates since the newest kept sample at least a second old, or else the oldest (samples are
  // kept oldest first).
  const CountSample sample{now, frameAccounting.Delivered(), frameAccounting.Drawn()};
  const CountSample* base = sampleCount > 0 ? &samples[0] : nullptr;
  for (int i = 0; i < sampleCount; ++i)
    if (samples[i].when <= now - std::chrono::seconds(1)) base = &samples[i];
  if (base) {
    const double seconds = std::chrono::duration<double>(now - base->when).count();
    if (seconds > 0) {
      figures.receivedPerSecond = (sample.delivered - base->delivered) / seconds;
      figures.drawnPerSecond = (sample.drawn - base->drawn) / seconds;
    }
  }
  std::rotate(samples, samples + (sampleCount == 4 ? 1 : 0), samples + 4);
  samples[std::min(sampleCount, 3)] = sample;
  sampleCount = std::min(sampleCount + 1, 4);

  figures.imagingMode = controlHost.m_TTAutomate.GetImagingMode();
  figures.capturing = frameProcessor->m_SaveFrames;
  figures.captured = frameAccounting.CapturedCount();
  figures.captureFailed = frameAccounting.CaptureFailedCount();
  figures.lastCaptureNumber = figures.captured + figures.captureFailed > 0 ? frameProcessor->m_OutputImageCount - 1 : -1;
  figures.pacs = CurrentPacsState();
  figures.calibration = IsIdentity(affineTransform) ? "identity" : calibrationFromFile ? "file" : "not saved";
  figures.frozen = controlHost.m_Frozen;
  PlayerPosition position;
  if (GetPlayerPosition(&position) && position.frame >= 0) {
    figures.replay = true;
    figures.replayFrame = position.frame;
    figures.replayFrames = position.frames;
    figures.replaySeconds = position.seconds;
    figures.replayPaused = position.paused;
  }
  return figures;
}

// Screen rectangle (window pixels, y down) that the picture's quad covers.
struct Box {
  double left, top, right, bottom;
};
Box PictureBox() {
  Box box{1e9, 1e9, -1e9, -1e9};
  for (int k = 0; k < 4; ++k) {
    // Drawing x runs down the screen and drawing y to the right.
    const double x = (displayCorners[1][k] + 1) * 0.5 * windowWidth;
    const double y = (displayCorners[0][k] + 1) * 0.5 * windowHeight;
    box.left = std::min(box.left, x);
    box.right = std::max(box.right, x);
    box.top = std::min(box.top, y);
    box.bottom = std::max(box.bottom, y);
  }
  return box;
}

const TextStyle kLabelStyle = {{255, 255, 255, 255}, {0, 0, 0, 255}, 2};

// Along the picture's depth axis, through the calibrated corners, from depth 0 to the picture's
// end; hidden, with one line, while the frames carry no spacing. Where the source puts no depth
// zero, the picture's top is taken, said once.
void DrawDepthScale(int scale) {
  const FrameSpacing spacing = LastFrameSpacing();
  if (!spacing.Known()) {
    if (!scaleHiddenSaid && pictureWatchdog.State() != PictureState::kNoFrameYet) {
      scaleHiddenSaid = true;
      runLog->WriteLine(true, "Depth scale hidden: the frames carry no spacing (QUILLON_SPACING=x,y in mm gives it)");
    }
    return;
  }
  const FrameDepth depth = LastFrameDepth();
  if (!depth.zeroGiven && !topZeroSaid) {
    topZeroSaid = true;
    runLog->WriteLine(true, "Depth scale: the source puts no depth zero; 0 mm is the picture's top edge");
  }
  // Labels "10 mm" at the text's scale when they fit in one row; else, so that as many labels
  // show as the smallest text would give, numbers with the unit said once past them, and smaller.
  struct Choice {
    int scale;
    bool unit;
  };
  std::vector<Choice> choices;
  for (int s = scale; s >= 1; --s) choices.push_back({s, true}), choices.push_back({s, false});
  const auto ticksOf = [&](const Choice& choice) {
    TextBlock& widest = depthLabels[choice.unit ? -1 : -2];  // keys no depth takes
    widest.Set(glyphs, choice.unit ? "100 mm" : "100", kLabelStyle);
    const double w = glyphs.Captured() ? widest.Width(choice.scale) : 0;
    const double h = glyphs.Captured() ? widest.Height(choice.scale) : 0;
    return DepthTicks(displayCorners, spacing.y, depth, windowWidth, windowHeight, w, h);
  };
  const auto labelCount = [](const std::vector<DepthTick>& all) {
    return std::count_if(all.begin(), all.end(), [](const DepthTick& t) { return t.labelled; });
  };
  const auto anyOuter = [](const std::vector<DepthTick>& all) {
    return std::any_of(all.begin(), all.end(), [](const DepthTick& t) { return t.outer; });
  };
  const long most = labelCount(ticksOf(choices.back()));
  Choice chosen = choices.back();
  std::vector<DepthTick> ticks;
  for (const Choice& choice : choices) {
    ticks = ticksOf(choice);
    if (labelCount(ticks) == most && !(choice.unit && anyOuter(ticks))) {
      chosen = choice;
      break;
    }
  }
  const int labelScale = chosen.scale;
  // The labels first, then the ticks, which never reach them.
  if (glyphs.Captured()) {
    // In one batch: DepthTicks keeps them apart.
    TextQuads labels;
    const auto place = [&](TextBlock& label, const DepthTick& tick, double alongX, double alongY) {
      const double w = label.Width(labelScale), h = label.Height(labelScale);
      // Beyond the tick's end (an outer one a label further), centred on its line.
      const double across = std::fabs(tick.dx) * w + std::fabs(tick.dy) * h;
      const double reach = 20 * scale + across / 2 + (tick.outer ? across + 2 : 0);
      const double cx = tick.x + alongX + tick.dx * reach, cy = tick.y + alongY + tick.dy * reach;
      // Whole within the window: the label of a tick at the screen's edge is not cut.
      const double left = std::clamp(cx - w / 2, 0.0, std::max(0.0, windowWidth - w));
      const double top = std::clamp(cy - h / 2, 0.0, std::max(0.0, windowHeight - h));
      label.AddTo(static_cast<int>(std::lround(left)), static_cast<int>(std::lround(top)), labelScale, &labels);
    };
    std::vector<const DepthTick*> labelled;
    for (const DepthTick& tick : ticks)
      if (tick.labelled) labelled.push_back(&tick);
    for (const DepthTick* tick : labelled) {
      TextBlock& label = depthLabels[tick->depthMm];
      // A lone label carries its unit.
      const bool unit = chosen.unit || labelled.size() == 1;
      label.Set(glyphs, std::to_string(tick->depthMm) + (unit ? " mm" : ""), kLabelStyle);
      place(label, *tick, 0, 0);
    }
    if (!chosen.unit && labelled.size() >= 2) {
      // "mm" one label step past the deepest label, or before the shallowest when that would
      // leave the window; in the inner row.
      DepthTick at = *labelled.back();
      double stepX = at.x - labelled[labelled.size() - 2]->x, stepY = at.y - labelled[labelled.size() - 2]->y;
      if (at.x + stepX < 0 || at.y + stepY < 0 || at.x + stepX > windowWidth || at.y + stepY > windowHeight) {
        at = *labelled.front();
        stepX = -stepX, stepY = -stepY;
      }
      at.outer = false;
      unitLabel.Set(glyphs, "mm", kLabelStyle);
      place(unitLabel, at, stepX, stepY);
    }
    DrawTextQuads(labels);
  }
  glDisable(GL_TEXTURE_2D);
  glLineWidth(2.0f);
  glColor3f(1.0f, 0.85f, 0.0f);
  glBegin(GL_LINES);
  for (const DepthTick& tick : ticks) {
    const double length = (tick.labelled ? 16 : 9) * scale;
    glVertex2d(tick.x, tick.y);
    glVertex2d(tick.x + tick.dx * length, tick.y + tick.dy * length);
  }
  glEnd();
  // Under the software renderer, a batch of drawing larger than its first block of memory gets
  // more, freed after each display; with the scale and the status line in one batch the heap was
  // seen shrunk and grown again every display (a millisecond of page faults). Rendered apart,
  // each batch fits.
  glFlush();
}

}  // namespace

std::vector<DepthTick> DepthTicks(const Matrix3x4& corners, double mmPerRow, const FrameDepth& depth, int width,
                                  int height, double labelWidth, double labelHeight) {
  std::vector<DepthTick> ticks;
  if (!(mmPerRow > 0) || width <= 0 || height <= 0 || !std::isfinite(depth.zeroRow)) return ticks;
  // Drawing x runs down the window and drawing y to the right. Corner 1 carries row 0 and
  // column 0, corner 0 row 1024 and column 0, corner 2 row 0 and column 512.
  auto windowX = [&](double drawingY) { return (drawingY + 1) * 0.5 * width; };
  auto windowY = [&](double drawingX) { return (drawingX + 1) * 0.5 * height; };
  const double x0 = windowX(corners[1][1]), y0 = windowY(corners[0][1]);
  const double rowX = (windowX(corners[1][0]) - x0) / 1024, rowY = (windowY(corners[0][0]) - y0) / 1024;
  double inX = windowX(corners[1][2]) - x0, inY = windowY(corners[0][2]) - y0;
  const double across = std::hypot(inX, inY);
  const double rowPixels = std::hypot(rowX, rowY);
  if (!(across > 0) || !(rowPixels > 0)) return ticks;
  inX /= across;
  inY /= across;
  const double endRow = std::clamp(static_cast<double>(depth.pictureRows), 0.0, 1024.0);
  const double top = std::max(0.0, -depth.zeroRow * mmPerRow);  // depth at row 0, or 0 below it
  const double end = (endRow - depth.zeroRow) * mmPerRow;
  if (!(end > top)) return ticks;
  const double pixelsPerMm = rowPixels / mmPerRow;
  int step = 5, labelStep = 10;
  if (end < 30) step = 1, labelStep = 5;
  if (pixelsPerMm * step < 4) step = 10, labelStep = 50;
  if (pixelsPerMm * step < 4) step = 50, labelStep = 100;
  if (pixelsPerMm * step < 4) return ticks;
  // A label's extent along the depth axis: labels one step apart must not overlap.
  const double labelExtent = (std::fabs(rowX) * labelWidth + std::fabs(rowY) * labelHeight) / rowPixels;
  for (int wider : {5, 10, 20, 50, 100, 200, 500, 1000})
    if (wider >= labelStep && wider % step == 0) {
      labelStep = wider;
      if (2 * pixelsPerMm * wider >= labelExtent) break;
    }
  const bool alternate = pixelsPerMm * labelStep < labelExtent;
  bool outer = false;
  for (long mm = static_cast<long>(std::ceil(top / step - 1e-9)) * step; mm <= end + 1e-9; mm += step) {
    const double row = depth.zeroRow + mm / mmPerRow;
    const bool labelled = mm % labelStep == 0;
    ticks.push_back({x0 + row * rowX, y0 + row * rowY, inX, inY, static_cast<int>(mm), labelled, labelled && outer});
    if (labelled && alternate) outer = !outer;
  }
  return ticks;
}

bool PictureHeld() {
  PlayerPosition position;
  return controlHost.m_Frozen || (GetPlayerPosition(&position) && position.paused);
}

void ToggleStatusLine() {
  statusLineVisible = !statusLineVisible;
  sampleCount = 0;  // rates from now on, not since the line was last shown
  statusDue = true;
  redrawWanted = true;
}

void ToggleDepthScale() {
  depthScaleVisible = !depthScaleVisible;
  redrawWanted = true;
}

void ToggleKeyList() {
  keyListVisible = !keyListVisible;
  redrawWanted = true;
}

void SetUpOperatorOverlays() {
  const std::string names = GetSettingString("QUILLON_OVERLAY");
  size_t start = 0;
  while (start <= names.size()) {
    size_t end = names.find(',', start);
    if (end == std::string::npos) end = names.size();
    std::string name = names.substr(start, end - start);
    name.erase(0, name.find_first_not_of(' '));
    name.erase(name.find_last_not_of(' ') + 1);
    if (name == "status")
      statusLineVisible = true;
    else if (name == "keys")
      keyListVisible = true;
    else if (name == "scale")
      depthScaleVisible = true;
    else if (!name.empty())
      std::cout << "Setting QUILLON_OVERLAY names an unknown overlay \"" << name << "\" (status, scale, keys); it is ignored"
                << std::endl;
    start = end + 1;
  }
}

std::string WrapStatus(const std::string& line, int columns) {
  const std::string separator = " | ";
  std::string wrapped, current;
  size_t start = 0;
  while (start <= line.size()) {
    size_t end = line.find(separator, start);
    if (end == std::string::npos) end = line.size();
    const std::string part = line.substr(start, end - start);
    if (current.empty()) {
      current = part;
    } else if (static_cast<int>(current.size() + separator.size() + part.size()) <= columns) {
      current += separator + part;
    } else {
      wrapped += current + "\n";
      current = part;
    }
    start = end + separator.size();
  }
  return wrapped + current;
}

std::string StatusText(const StatusFigures& f) {
  char text[512];
  char counts[96] = "drops unknown";
  if (f.countsKnown) snprintf(counts, sizeof counts, "%ld dropped, %ld rejected", f.dropped, f.rejected);
  char capture[96];
  if (f.lastCaptureNumber >= 0)
    snprintf(capture, sizeof capture, "capture %s, last %d.tif, %ld stored, %ld failed", f.capturing ? "on" : "off",
             f.lastCaptureNumber, f.captured, f.captureFailed);
  else
    snprintf(capture, sizeof capture, "capture %s", f.capturing ? "on" : "off");
  const char* mode = f.imagingMode == 3 ? "Doppler" : f.imagingMode == 0 ? "B-mode" : "other mode";
  snprintf(text, sizeof text, "%s %s | %.1f fps in, %.1f drawn | %ld drawn, %s | %s | %s | calibration %s",
           f.source.c_str(), f.link.c_str(), f.receivedPerSecond, f.drawnPerSecond, f.drawn, counts, mode, capture,
           f.calibration.c_str());
  std::string line = text;
  if (f.frozen) line += " | frozen";
  if (f.replay) {
    char replay[128];
    char of[32] = "";
    if (f.replayFrames > 0) snprintf(of, sizeof of, " of %ld", f.replayFrames);
    snprintf(replay, sizeof replay, " | frame %ld%s, %.3f s%s", f.replayFrame, of, f.replaySeconds,
             f.replayPaused ? ", paused" : "");
    line += replay;
  }
  if (!f.vesselKind.empty()) line += " | mark on the " + f.vesselKind;
  if (f.pacs.set) {
    const std::string waiting = std::to_string(f.pacs.waiting) + " waiting";
    if (!f.pacs.unreachableSince.empty())
      line += " | PACS unreachable since " + f.pacs.unreachableSince + ", " + waiting;
    else
      line += " | PACS: " + waiting + (f.pacs.lastStored.empty() ? "" : ", last stored " + f.pacs.lastStored);
  }
  return line;
}

void PrepareOperatorOverlays(Clock::time_point now) {
  if (!started) {
    startTime = now;
    started = true;
  }
  if (!glyphs.Captured() && glyphAttempts < 3) {
    ++glyphAttempts;
    if (!CaptureGlyphs(&glyphs) && glyphAttempts == 3)
      std::cout << "The overlay font could not be read back; overlays show no text" << std::endl;
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  }
  UpdateScreenMessages(now);
  if (statusLineVisible && (now >= nextStatus || statusDue)) {
    nextStatus = now + kStatusRefresh - std::chrono::milliseconds(100);
    statusDue = false;
    const int columns = (windowWidth - 2 * kMargin) / (GlyphTable::kWidth * TextScale()) - 1;
    if (glyphs.Captured()) status.Set(glyphs, WrapStatus(StatusText(CurrentFigures(now)), columns), kPanelStyle);
  }
}

void DrawOperatorOverlays(Clock::time_point now) {
  const bool stale = pictureWatchdog.Stale();
  // A banner that appears, or changes its kind, is renewed at once.
  const bool renewBanner = stale && (!bannerShown || now >= nextBanner || pictureWatchdog.State() != bannerState);
  bannerShown = stale;
  bannerState = pictureWatchdog.State();
  DrawCalibrationGuide(glyphs, TextScale(), now);
  const bool noFrameYet = pictureWatchdog.State() == PictureState::kNoFrameYet;
  const bool messagesShown = !ShownMessages().empty();
  const bool outlineShown = DetectionWindowShown(now);
  const bool held = PictureHeld();
  if (!stale && !held && !statusLineVisible && !keyListVisible && !depthScaleVisible && !HintShown(now) && !noFrameYet &&
      !messagesShown && !outlineShown)
    return;
  BeginWindowPixels(windowWidth, windowHeight);

  const int scale = TextScale();
  // The status line's place comes first: the banner goes below it when both are at the top.
  const bool statusShown = glyphs.Captured() && statusLineVisible && !status.Text().empty();
  int statusScale = scale, statusY = 0;
  int statusTop = windowHeight;  // where the status line starts when it is at the bottom
  int bannerTop = kMargin + 8 + (depthScaleVisible && LastFrameSpacing().Known() ? 40 * scale : 0);
  if (statusShown) {
    // Below or above the picture when it leaves room there, else over its bottom left.
    if (status.Width(statusScale) > windowWidth - 2 * kMargin) statusScale = 1;
    const int height = status.Height(statusScale);
    const Box box = PictureBox();
    statusY = windowHeight - kMargin - height;
    if (box.top >= height + 2 * kMargin && box.bottom > windowHeight - height - 2 * kMargin) statusY = kMargin;
    if (statusY == kMargin)
      bannerTop = std::max(bannerTop, kMargin + height + 8);
    else
      statusTop = statusY;
  }
  if (held && glyphs.Captured()) {
    // The operator's hold, in place of the stale picture's banner.
    PlayerPosition position;
    const std::string text = controlHost.m_Frozen ? "FROZEN (F: live)"
                             : GetPlayerPosition(&position) ? "PAUSED at frame " + std::to_string(position.frame) + " (P: play)"
                                                            : "PAUSED";
    if (heldBanner.Text() != text) heldBanner.Set(glyphs, text, kHeldStyle);
    heldBanner.Draw((windowWidth - heldBanner.Width(2 * scale)) / 2, bannerTop, 2 * scale);
  } else if (stale) {
    // The picture itself is drawn at half brightness (DrawPicture).
    if (glyphs.Captured()) {
      if (renewBanner) {
        banner.Set(glyphs, pictureWatchdog.Banner(now), kBannerStyle);
        // Short of the half second: the idle loop's refreshes come every half second, a little
        // early or late, and each must renew the seconds it shows.
        nextBanner = now + kStatusRefresh - std::chrono::milliseconds(100);
      }
      // Below the depth scale's labels when they may run along the top.
      const int bannerScale = 2 * scale;
      banner.Draw((windowWidth - banner.Width(bannerScale)) / 2, bannerTop, bannerScale);
    }
  }
  if (depthScaleVisible) DrawDepthScale(scale);
  if (outlineShown) DrawDetectionWindow(glyphs, scale);
  if (glyphs.Captured()) {
    if (statusShown) status.Draw(kMargin, statusY, statusScale);
    // The message area in the bottom left corner, above the status line and the hint.
    int messagesBottom = statusShown ? statusTop - 4 : windowHeight - kMargin;
    if (HintShown(now) && !keyListVisible) {
      hint.Set(glyphs, "h: keys", kPanelStyle);
      // In the bottom right corner, above the status line when that is there.
      int bottom = windowHeight - kMargin;
      if (statusShown) bottom = statusTop - 4;
      hint.Draw(windowWidth - kMargin - hint.Width(scale), bottom - hint.Height(scale), scale);
      messagesBottom = bottom - hint.Height(scale) - 4;
    }
    if (noFrameYet) DrawWaitingLine(glyphs, scale);
    if (messagesShown) DrawMessageArea(glyphs, scale, messagesBottom);
    if (keyListVisible) {
      if (keys.Text().empty())
        keys.Set(glyphs, KeyListText(), kKeysStyle);
      int keysScale = scale;
      if (keys.Width(keysScale) > windowWidth || keys.Height(keysScale) > windowHeight) keysScale = 1;
      keys.Draw((windowWidth - keys.Width(keysScale)) / 2, std::max(0, (windowHeight - keys.Height(keysScale)) / 2),
                keysScale);
    }
  }

  EndWindowPixels();
}

Clock::time_point NextOverlayCheck() {
  const Clock::time_point now = Clock::now();
  if (redrawWanted) return now;
  Clock::time_point next = pictureWatchdog.NextCheck();
  if (started && !hintGone) next = std::min(next, startTime + kHintSeconds);
  // While frames flow every display renews the status line, while the picture is stale the
  // banner's refreshes do; before the first frame the loop must.
  if (statusLineVisible && pictureWatchdog.State() == PictureState::kNoFrameYet) next = std::min(next, nextStatus);
  return std::min(next, NextScreenMessageCheck(now));
}

void CheckOperatorOverlays(Clock::time_point now) {
  bool redraw = pictureWatchdog.Stale() || redrawWanted;  // the banner appears or its "ago" moves on
  if (UpdateScreenMessages(now)) redraw = true;
  redrawWanted = false;
  if (statusLineVisible && pictureWatchdog.State() == PictureState::kNoFrameYet && now >= nextStatus) {
    // Renewed by the display this asks for; the next look comes after the refresh period
    // even if no display comes (a window not shown).
    statusDue = true;
    nextStatus = now + kStatusRefresh;
    redraw = true;
  }
  if (started && !hintGone && now >= startTime + kHintSeconds) {
    hintGone = true;
    redraw = true;
  }
  if (redraw) glutPostRedisplay();
}
