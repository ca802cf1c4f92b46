#include "display/MessageArea.h"

#include "base/OperatorLine.h"
#include "base/PictureWatchdog.h"
#include "calibration/AffineCalibration.h"
#include "display/Display.h"
#include "platform/Settings.h"
#include "processing/FrameProcessor.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <deque>

namespace {

using Clock = std::chrono::steady_clock;

const auto kMessageSeconds = std::chrono::seconds(6);
const auto kOutlineSeconds = std::chrono::seconds(5);
const auto kWaitingLook = std::chrono::milliseconds(500);  // the waiting line's text may change
const size_t kShownLines = 5;
const int kMargin = 16;  // as the other text blocks

const TextStyle kMessageStyle = {{255, 255, 255, 255}, {0, 40, 100, 255}, 4};
const TextStyle kWaitingStyle = {{255, 255, 255, 255}, {0, 0, 0, 255}, 6};
const TextStyle kOutlineLabelStyle = {{255, 255, 255, 255}, {0, 90, 110, 255}, 2};

struct Message {
  std::string text;
  Clock::time_point until;
};
std::deque<Message> messages;  // oldest first
TextBlock messageBlock, waitingBlock, outlineLabel;
std::string lastWaiting;        // the waiting line of the last look
bool wasDetecting = false;      // a cycle ran at the last look
Clock::time_point outlineUntil;  // the outline's end after a result

// Breaks line at blanks into parts of at most columns characters (a longer word stays whole).
std::vector<std::string> Wrap(const std::string& line, int columns) {
  std::vector<std::string> parts;
  std::string current;
  size_t start = 0;
  while (start < line.size()) {
    size_t end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    const std::string word = line.substr(start, end - start);
    if (!current.empty() && static_cast<int>(current.size() + 1 + word.size()) > columns) {
      parts.push_back(current);
      current = word;
    } else {
      current += (current.empty() ? "" : " ") + word;
    }
    start = end + 1;
  }
  if (!current.empty() || parts.empty()) parts.push_back(current);
  return parts;
}

}  // namespace

bool UpdateScreenMessages(Clock::time_point now) {
  bool changed = false;
  for (std::string& line : TakeOperatorLines()) {
    if (line.empty()) continue;
    messages.push_back({std::move(line), now + kMessageSeconds});
    changed = true;
  }
  while (messages.size() > kShownLines) messages.pop_front();
  while (!messages.empty() && messages.front().until <= now) {
    messages.pop_front();
    changed = true;
  }
  const bool detecting = frameProcessor && frameProcessor->m_DetectVessels;
  if (detecting != wasDetecting) {
    if (!detecting) outlineUntil = now + kOutlineSeconds;
    wasDetecting = detecting;
    changed = true;
  }
  if (!detecting && outlineUntil != Clock::time_point() && now >= outlineUntil) {
    outlineUntil = Clock::time_point();
    changed = true;
  }
  if (pictureWatchdog.State() == PictureState::kNoFrameYet) {
    const std::string waiting = WaitingLine();
    if (waiting != lastWaiting) changed = true;
    lastWaiting = waiting;
  }
  return changed;
}

Clock::time_point NextScreenMessageCheck(Clock::time_point now) {
  if (OperatorLinesWaiting()) return now;
  Clock::time_point next = Clock::time_point::max();
  for (const Message& message : messages) next = std::min(next, message.until);
  if (outlineUntil != Clock::time_point()) next = std::min(next, outlineUntil);
  // A cycle starts on a key and ends on a frame, both followed by a display; its end is seen
  // at the display after it, which UpdateScreenMessages also runs for.
  if (pictureWatchdog.State() == PictureState::kNoFrameYet) next = std::min(next, now + kWaitingLook);
  return next;
}

std::vector<std::string> ShownMessages() {
  std::vector<std::string> shown;
  for (const Message& message : messages) shown.push_back(message.text);
  return shown;
}

std::string WaitingLine() {
  // The refusal first: a recording whose every frame is refused also ends, in vaguer words.
  const std::string refusal = FrameRefusal();
  if (!refusal.empty()) return "every frame rejected: " + refusal;
  const std::string ended = SourceEnded();
  if (!ended.empty()) return ended;
  const std::string waiting = SourceWaiting();
  if (!waiting.empty()) return waiting;
  return "waiting for the first frame from the " + GetSettingString("QUILLON_SCANNER") + " source";
}

bool DetectionWindowShown(Clock::time_point now) {
  return (frameProcessor && frameProcessor->m_DetectVessels) || (outlineUntil != Clock::time_point() && now < outlineUntil);
}

std::vector<WindowPoint> DetectionWindowCorners(int width, int height) {
  // Drawing x runs down the window and drawing y to the right. Corner 1 carries buffer row 0 and
  // column 0, corner 0 the last row (imageHeight) and column 0, corner 2 row 0 and the last
  // column (imageWidth).
  const auto at = [&](double row, double column) {
    const double u = row / imageHeight, v = column / imageWidth;
    double point[2];
    for (int axis = 0; axis < 2; ++axis)
      point[axis] = displayCorners[axis][1] + u * (displayCorners[axis][0] - displayCorners[axis][1]) +
                    v * (displayCorners[axis][2] - displayCorners[axis][1]);
    return WindowPoint{(point[1] + 1) * 0.5 * width, (point[0] + 1) * 0.5 * height};
  };
  const double rows = std::min<double>(kDetectionRows, imageHeight);
  const double columns = std::min<double>(kDetectionColumns, imageWidth);
  return {at(0, 0), at(0, columns), at(rows, columns), at(rows, 0)};
}

void DrawMessageArea(const GlyphTable& glyphs, int scale, int bottom) {
  if (messages.empty()) return;
  // The left two fifths of the screen only: with the transducer at the right edge that is the
  // deepest part of the picture, often below the image, and never its middle.
  const int columns = std::max(30, (windowWidth * 2 / 5 - kMargin) / (GlyphTable::kWidth * scale) - 1);
  std::vector<std::string> lines;
  for (const Message& message : messages)
    for (const std::string& part : Wrap(message.text, columns)) lines.push_back(part);
  // Newest at the bottom; when wrapping gives more than the lines shown, the oldest go.
  if (lines.size() > 2 * kShownLines) lines.erase(lines.begin(), lines.end() - 2 * kShownLines);
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "\n") + line;
  messageBlock.Set(glyphs, text, kMessageStyle);
  messageBlock.Draw(kMargin, bottom - messageBlock.Height(scale), scale);
}

void DrawWaitingLine(const GlyphTable& glyphs, int scale) {
  waitingBlock.Set(glyphs, lastWaiting.empty() ? WaitingLine() : lastWaiting, kWaitingStyle);
  int lineScale = 2 * scale;
  while (lineScale > 1 && waitingBlock.Width(lineScale) > windowWidth - 2 * kMargin) --lineScale;
  waitingBlock.Draw((windowWidth - waitingBlock.Width(lineScale)) / 2, (windowHeight - waitingBlock.Height(lineScale)) / 2,
                    lineScale);
}

void DrawDetectionWindow(const GlyphTable& glyphs, int scale) {
  const std::vector<WindowPoint> corners = DetectionWindowCorners(windowWidth, windowHeight);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_BLEND);
  glLineWidth(3.0f);
  glColor3f(0.0f, 0.85f, 1.0f);
  glBegin(GL_LINE_LOOP);
  for (const WindowPoint& corner : corners) glVertex2d(corner.x, corner.y);
  glEnd();
  if (!glyphs.Captured()) return;
  // Inside the outline, at the top left of the box it spans (the message area is at the bottom).
  outlineLabel.Set(glyphs, "detection counts rows 0-" + std::to_string(kDetectionRows - 1), kOutlineLabelStyle);
  double left = corners[0].x, top = corners[0].y;
  for (const WindowPoint& corner : corners) {
    left = std::min(left, corner.x);
    top = std::min(top, corner.y);
  }
  // Clear of the 10-pixel border.
  outlineLabel.Draw(static_cast<int>(std::max(left, 10.0)) + 8, static_cast<int>(std::max(top, 10.0)) + 8, scale);
}
