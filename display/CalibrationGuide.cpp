// The calibration guide's words and marks, drawn in window pixels over the picture.
#include "display/CalibrationGuide.h"

#include "calibration/CalibrationCheck.h"
#include "calibration/CalibrationProcedure.h"
#include "calibration/Caliper.h"
#include "display/Display.h"
#include "display/OperatorOverlays.h"
#include "display/Overlays.h"
#include "base/FrameSpacing.h"
#include "base/PictureWatchdog.h"

#include <GL/gl.h>

#include <cmath>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

// Turns the state of the calibration, check, measurement and caliper into one text panel and a set
// of marks over the picture. The text comes from the running step first and from the last note
// only when no step is running; the panel's colours follow the same choice. Each draw records the
// window size, switches to window pixels, draws the marks from the current globals and puts the
// panel on last, so that it covers them where they meet. Nothing here changes the procedure's
// state.
const int kMargin = 16;  // window pixels from the screen's edge, as the other overlays
const TextStyle kGuideStyle = {{255, 255, 255, 255}, {0, 0, 0, 255}, 6};
const TextStyle kWarningStyle = {{255, 255, 255, 255}, {190, 0, 0, 255}, 6};
const TextStyle kLabelStyle = {{255, 255, 0, 255}, {0, 0, 0, 255}, 2};

TextBlock panel, caliperLabel;
TextBlock targetLabels[3];

// The order of the tests is the priority: a calibration step hides a check, which hides a
// measurement, which hides the caliper. An empty result means that no step is running, and the
// callers rely on that to let the note through.
std::string StepText() {
  char step[32];
  snprintf(step, sizeof step, "step %g", adjustStep);
  const std::string arrows = std::string(" (") + step + "; z: coarse / fine)";
  const int state = calibrationState;
  if (state >= 0 && state <= 2) {
    const std::string k = std::to_string(state + 1);
    return "Calibration step " + k + " of 6: place target " + k + " of 3 (ringed in yellow)\n" +
           "Arrows: move it to where point " + k + " of the phantom must show" + arrows + "\n" +
           "The three targets must not lie in a row.\n" +
           "Enter: place it and go on.  Esc: cancel (the transform stays as it is)";
  }
  // States 3 to 5 go with targets 1 to 3, so state 4 reads "step 5 of 6" and "target 2 of 3".
  if (state >= 3 && state <= 5) {
    const std::string k = std::to_string(state - 2);
    return "Calibration step " + std::to_string(state + 1) + " of 6: align the picture with target " + k +
           " of 3 (ringed in yellow)\n" + "Arrows: shift the picture until point " + k +
           " of the phantom lies under the cross" + arrows + "\n" + "Enter: take this point" +
           (state == 5 ? " and solve the transform" : " and go on") + ".  Esc: cancel (the transform stays)";
  }
  if (checkState == 0)
    return "Check step 1 of 2: place the check target (cyan) where a known point of the phantom must show\n"
           "Arrows: move it" + arrows + ".  Enter: place it.  Esc: cancel";
  if (checkState == 1)
    return "Check step 2 of 2: move the yellow cross onto where that point shows in the picture\n"
           "Arrows: move it" + arrows + ".  Enter: measure the error.  Esc: cancel";
  if (measurementMode) return "Measure: arrows shift the picture" + arrows + ".  Enter: report the shift.  Esc: cancel";
  if (caliperActive) {
    if (caliperPoints == 0) return "Caliper: press the first point (L or Esc ends the caliper)";
    if (caliperPoints == 1) return "Caliper: press the second point (L or Esc ends the caliper)";
    return "Caliper: " + CaliperText(CaliperDistance()) + "\nPress again for a new distance; L or Esc ends the caliper";
  }
  return "";
}

// A held transform keeps its note up past the deadline, since it still waits for a key.
bool NoteShown(Clock::time_point now) { return calibrationHeld || now < calibrationNote.until; }

// A cross of arm pixels each way, and a ring of radius pixels, in window pixels.
void Cross(double x, double y, double arm) {
  // Gives vertices only, so the caller must have GL_LINES open; Ring opens its own primitive and
  // must be called outside one.
  glVertex2d(x - arm, y);
  glVertex2d(x + arm, y);
  glVertex2d(x, y - arm);
  glVertex2d(x, y + arm);
}

void Ring(double x, double y, double radius) {
  glBegin(GL_LINE_LOOP);
  for (int i = 0; i < 48; ++i) {
    const double angle = i * 2 * M_PI / 48;
    glVertex2d(x + radius * std::cos(angle), y + radius * std::sin(angle));
  }
  glEnd();
}

// The targets' numbers beside their crosses, and the current one ringed.
void DrawTargetMarks(const GlyphTable& glyphs, int scale) {
  const int state = calibrationState;
  if (state < 0 || state > 5) return;
  // The display spans -1 to 1, so one unit is half the window. An arm of 0.1 in a 512 x 1024
  // window is 25.6 pixels across and 51.2 down, and the ring below takes the longer one plus 8.
  const double armAcross = targetArmLength * windowWidth / 2, armDown = targetArmLength * windowHeight / 2;
  for (int k = 0; k < 3; ++k) {
    double x, y;
    WindowPointOfDisplay(targetPoints[0][k], targetPoints[1][k], windowWidth, windowHeight, &x, &y);
    // The remainder gives the same target for placing and aligning: states 1 and 4 both ring k =
    // 1, labelled 2.
    if (k == state % 3) {
      glColor3f(1.0f, 0.85f, 0.0f);
      glLineWidth(3.0f * scale);
      Ring(x, y, std::max(armAcross, armDown) + 8);
    }
    if (glyphs.Captured()) {
      targetLabels[k].Set(glyphs, std::to_string(k + 1), kLabelStyle);
      targetLabels[k].Draw(static_cast<int>(x + armAcross * 0.35), static_cast<int>(y - armDown * 0.35) - targetLabels[k].Height(scale),
                           scale);
    }
  }
}

void DrawCheckMarks() {
  if (checkState < 0) return;
  double tx, ty, sx, sy;
  WindowPointOfDisplay(checkTargetX, checkTargetY, windowWidth, windowHeight, &tx, &ty);
  WindowPointOfDisplay(checkSeenX, checkSeenY, windowWidth, windowHeight, &sx, &sy);
  // The width must be set before glBegin, so both crosses and the line share it; the colour may
  // change between vertices.
  glLineWidth(3.0f);
  glBegin(GL_LINES);
  glColor3f(0.0f, 0.9f, 1.0f);
  Cross(tx, ty, 24);
  if (checkState == 1) {
    glColor3f(1.0f, 0.85f, 0.0f);
    Cross(sx, sy, 16);
    // Joins the two crosses, so the line's length is the error in window pixels.
    glVertex2d(tx, ty);
    glVertex2d(sx, sy);
  }
  glEnd();
}

void DrawCaliper(const GlyphTable& glyphs, int scale) {
  if (!caliperActive || caliperPoints == 0) return;
  double x[2], y[2];
  // Mapped afresh at each draw, so the points follow the picture when the corners change. With one
  // point placed, x[1] and y[1] stay unset and must not be read.
  for (int k = 0; k < caliperPoints; ++k)
    WindowPointOfBuffer(caliperRow[k], caliperColumn[k], windowWidth, windowHeight, displayCorners, &x[k], &y[k]);
  glLineWidth(2.0f);
  glColor3f(1.0f, 0.85f, 0.0f);
  glBegin(GL_LINES);
  for (int k = 0; k < caliperPoints; ++k) Cross(x[k], y[k], 8 * scale);
  if (caliperPoints == 2) {
    glVertex2d(x[0], y[0]);
    glVertex2d(x[1], y[1]);
  }
  glEnd();
  if (caliperPoints < 2 || !glyphs.Captured()) return;
  // Beside the line's middle, off to the side the line leaves free.
  const double length = std::hypot(x[1] - x[0], y[1] - y[0]);
  // Straight up is the fallback for two points in the same place, where the line has no direction
  // and the length would divide by zero.
  double nx = 0, ny = -1;
  if (length > 0) nx = -(y[1] - y[0]) / length, ny = (x[1] - x[0]) / length;
  // Takes the normal that points up the screen. From (100, 100) to (400, 500) it is (-0.8, 0.6),
  // turned to (0.8, -0.6), so the label goes up and to the right.
  if (ny > 0) nx = -nx, ny = -ny;
  caliperLabel.Set(glyphs, CaliperText(CaliperDistance()), kLabelStyle);
  const double w = caliperLabel.Width(scale), h = caliperLabel.Height(scale);
  // The label's half extent along the normal plus a gap, so the box clears the line at every
  // slope. With that normal, scale 1 and a 100 x 20 label, it is 12 + 40 + 6 = 58 pixels from the
  // middle.
  const double reach = 12 * scale + std::fabs(nx) * w / 2 + std::fabs(ny) * h / 2;
  const double cx = (x[0] + x[1]) / 2 + nx * reach, cy = (y[0] + y[1]) / 2 + ny * reach;
  caliperLabel.Draw(static_cast<int>(std::lround(cx - w / 2)), static_cast<int>(std::lround(cy - h / 2)), scale);
}

}  // namespace

std::string CalibrationGuideText(Clock::time_point now) {
  const std::string step = StepText();
  if (!step.empty()) return step;
  return NoteShown(now) ? calibrationNote.text : "";
}

bool CalibrationGuideWarns(Clock::time_point now) {
  // Repeats the conditions under which CalibrationGuideText returns the note; keep the two alike,
  // or a step's text could be drawn in the warning colours.
  return StepText().empty() && NoteShown(now) && calibrationNote.warning;
}

void DrawCalibrationGuide(const GlyphTable& glyphs, int scale, Clock::time_point now) {
  // Stored before the early return, so the calibration has the size even when there is nothing to
  // draw.
  calibrationWindowWidth = windowWidth;
  calibrationWindowHeight = windowHeight;
  const std::string text = CalibrationGuideText(now);
  // The targets need no test here, because states 0 to 5 always give a text.
  if (text.empty() && checkState < 0 && !caliperActive) return;

  BeginWindowPixels(windowWidth, windowHeight);
  // The marks are plain coloured lines; with texturing on, the picture's texture would alter their
  // colours.
  glDisable(GL_TEXTURE_2D);

  DrawTargetMarks(glyphs, scale);
  DrawCheckMarks();
  DrawCaliper(glyphs, scale);
  if (!text.empty() && glyphs.Captured()) {
    panel.Set(glyphs, text, CalibrationGuideWarns(now) ? kWarningStyle : kGuideStyle);
    int panelScale = scale;
    // Falls straight to scale 1, whatever the scale was; in a 512-pixel window the limit is 480.
    if (panel.Width(panelScale) > windowWidth - 2 * kMargin) panelScale = 1;
    // Top left, below the depth scale's labels and the stale-picture banner when they are there.
    int top = kMargin + 8;
    // The offsets use scale even when the panel itself fell back to 1. At scale 2 with both
    // overlays shown, top is 24 + 80 + 116 = 220.
    if (depthScaleVisible && LastFrameSpacing().Known()) top += 40 * scale;
    if (pictureWatchdog.Stale()) top += 54 * scale + 8;
    panel.Draw(kMargin, top, panelScale);
  }

  EndWindowPixels();
}
