// The GLUT display callbacks: uploads the painted frame as a texture and draws it through the
// calibrated corners, with the calibration targets and the capture border.
//
// Colour rule: texturing blends against a black environment colour with a white primary
// colour, so each fragment shows 1 - texel; the buffer holds complements, so the screen shows
// the frame's true colours, and a colour painted into the buffer shows as its complement.
#include "display/Display.h"

#include "calibration/CalibrationProcedure.h"
#include "display/OperatorOverlays.h"
#include "display/Overlays.h"
#include "platform/MessagePump.h"
#include "processing/ColoredPixels.h"
#include "processing/FrameProcessor.h"
#include "display/PaintHooks.h"
#include "base/FrameEvents.h"
#include "scanner/Scanner.h"
#include "base/PictureWatchdog.h"

#include <GL/freeglut.h>

#include <chrono>

double imageWidth = 512.0;
double imageHeight = 1024.0;
int windowWidth = 512;
int windowHeight = 1024;
unsigned char* displayBuffer = nullptr;
bool borderVisible = true;
bool coloredPixelsVisible = true;
bool vesselMarkVisible = false;  // no mark until detection or a press places one
int vesselMarkRow = 0;
int vesselMarkColumn = 0;

namespace {

const int kTextureWidth = 512;    // pixels; the whole buffer is one texture
const int kTextureHeight = 1024;
const double kTextureS = 0.001953125;   // 1 / 512
const double kTextureT = 0.0009765625;  // 1 / 1024
const int kMarkRadius = 5;              // buffer pixels

// The frame quad through the corners, each moved by (dx, dy) display units. Corners 1 and 2
// carry the texture's row 0, corners 0 and 1 its column 0. A stale picture is drawn at half
// brightness: the primary colour scales what the blend shows (brightness x (1 - texel)), which
// costs nothing, where a blended quad over the whole window would cost a pass over every pixel.
void DrawFrameQuad(double dx, double dy) {
  const double sEnd = imageWidth * kTextureS;
  const double tEnd = imageHeight * kTextureT;
  const double brightness = pictureWatchdog.Stale() && !PictureHeld() ? 0.5 : 1.0;
  glEnable(GL_TEXTURE_2D);
  glBegin(GL_QUADS);
  glColor3d(brightness, brightness, brightness);
  glTexCoord2d(0, tEnd);
  glVertex3d(displayCorners[0][0] + dx, displayCorners[1][0] + dy, 0);
  glTexCoord2d(0, 0);
  glVertex3d(displayCorners[0][1] + dx, displayCorners[1][1] + dy, 0);
  glTexCoord2d(sEnd, 0);
  glVertex3d(displayCorners[0][2] + dx, displayCorners[1][2] + dy, 0);
  glTexCoord2d(sEnd, tEnd);
  glVertex3d(displayCorners[0][3] + dx, displayCorners[1][3] + dy, 0);
  glEnd();
}

void DrawSegment(float x0, float y0, float x1, float y1) {
  glBegin(GL_LINES);
  glVertex3f(x0, y0, 0.0f);
  glVertex3f(x1, y1, 0.0f);
  glEnd();
}

// A frame along the screen edges, pink while frames are captured. The 10-pixel width is
// left set, so later lines (the target crosses) are drawn as wide.
void DrawBorder() {
  glDisable(GL_TEXTURE_2D);
  glColor3d(1.0, frameProcessor->m_SaveFrames ? 0.5 : 1.0, 1.0);
  glLineWidth(10);
  DrawSegment(-0.99f, -1.0f, -0.99f, 1.0f);  // top edge on screen
  DrawSegment(-1.0f, 0.99f, 1.0f, 0.99f);    // right edge, doubled
  DrawSegment(-1.0f, 0.98f, 1.0f, 0.98f);
  DrawSegment(0.99f, 1.0f, 0.99f, -1.0f);    // bottom edge
  DrawSegment(1.0f, -0.99f, -1.0f, -0.99f);  // left edge
}

}  // namespace

void SetupDisplay() {
  glutReshapeFunc(OnReshape);
  glutDisplayFunc(OnDisplay);

  glMatrixMode(GL_PROJECTION);
  glOrtho(-1, 1, -1, 1, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();

  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexEnvf(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_BLEND);  // environment colour stays black

  glEnable(GL_TEXTURE_2D);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glClearColor(0, 0, 0, 1);
  glClearIndex(0);
  glClearDepth(1.0);
  glLineWidth(3);
}

void PaintOverlays() {
  FrameProcessor& processor = *frameProcessor;
  if (processor.m_VesselFound) {
    // The detector reports the centre as column m_VesselX and row m_VesselY.
    vesselMarkRow = processor.m_VesselY;
    vesselMarkColumn = processor.m_VesselX;
    processor.m_VesselFound = false;
    vesselMarkVisible = true;
  }
  if (vesselMarkVisible) {
    RefineVesselMark();  // each display starts from the last refined centre
    PaintDisc(vesselMarkRow, vesselMarkColumn, kMarkRadius, 255, 0, 255);  // shows green
  }
  if (coloredPixelsVisible && focusIndex >= 0 && focusIndex < kColoredPixelZones) {
    const int zone = focusIndex;
    for (int i = 0; i <= coloredPixelLastIndex[zone]; ++i)
      PaintPlus(coloredPixelTable[zone][i][0], coloredPixelTable[zone][i][1], 0, 255, 0, 0);
  }
}

void DrawPicture() {
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  glColor3d(1, 1, 1);

  if (paintHooks.beforePaint) paintHooks.beforePaint();
  PaintOverlays();
  glTexImage2D(GL_TEXTURE_2D, 0, 3, kTextureWidth, kTextureHeight, 0, GL_RGB, GL_UNSIGNED_BYTE,
               displayBuffer);
  if (paintHooks.afterUpload) paintHooks.afterUpload();

  // Drawing x runs down the screen and drawing y to the right.
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glRotatef(270, 0, 0, 1);

  const int state = calibrationState;
  const bool aligning = state >= 3 && state <= 5;
  if (state == -1 && measurementMode == 0) {
    DrawFrameQuad(0.0, 0.0);  // texturing stays on
  } else if (aligning || measurementMode != 0) {
    DrawFrameQuad(imageOffsetX, imageOffsetY);
    glDisable(GL_TEXTURE_2D);
    if (measurementMode == 0) DrawTargets();
  } else {
    glDisable(GL_TEXTURE_2D);  // placing the targets: no picture
    DrawTargets();
  }

  if (borderVisible) DrawBorder();
}

void OnDisplay() {
  const auto now = std::chrono::steady_clock::now();
  // The watchdog learns of a new frame before the overlays ask it whether the picture is stale.
  if (frame_events::FrameWaiting()) frame_events::Showing(now);
  PrepareOperatorOverlays(now);
  DrawPicture();
  DrawOperatorOverlays(now);
  glutSwapBuffers();
  frame_events::Swapped(std::chrono::steady_clock::now());
}

void OnReshape(int width, int height) {
  windowWidth = width;
  windowHeight = height;
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glViewport(0, 0, width, height);
  glOrtho(-1, 1, -1, 1, -1, 1);
  glMatrixMode(GL_MODELVIEW);
}
