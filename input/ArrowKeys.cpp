// The arrow and End keys. In normal viewing the arrows step the scanner's gain (TGC) and focus;
// during a calibration or a measurement they move a target or the picture instead.
#include "calibration/CalibrationProcedure.h"
#include "display/OperatorOverlays.h"
#include "input/Input.h"
#include "scanner/Scanner.h"
#include "base/OperatorLine.h"
#include "base/RunLog.h"

#include <cstdlib>
#include <string>

namespace {

const short kMinTGC = 1;
const short kMaxTGC = 60;
const short kDeepestFocusZone = 5;  // zones 6 and 7 of the depth table are never used

enum SpecialKey { kF1 = 1, kLeft = 100, kUp = 101, kRight = 102, kDown = 103, kEnd = 107 };

// One step up of a TGC slider, from the position the scanner reports; never above 60. The
// position read first.
short RaiseTGC(CTTAutomate& automate, short slider) {
  const short position = automate.GetTGCPosition(slider);
  const short raised = position + 1 < kMaxTGC ? automate.GetTGCPosition(slider) + 1 : kMaxTGC;
  automate.SetTGCPosition(slider, raised);
  return position;
}

// The positions logged, as read for the record (no extra reads of the scanner).
void LogTGCPositions(short tgc[8]) {
  for (short slider = 7; slider >= 0; --slider)
    tgc[slider] = controlHost.m_TTAutomate.GetTGCPosition(slider);
  OperatorRecord("TGCPositions(1~60) = (%d, %d, %d, %d, %d, %d, %d, %d)", tgc[0], tgc[1], tgc[2], tgc[3], tgc[4], tgc[5],
                 tgc[6], tgc[7]);
}

// The scanner holds the slider where it was: said on the screen, since the logged positions
// alone look like nothing happened (every zone starts at its maximum).
void SayGainLimit(short slider, short position, const char* limit) {
  ShowOperatorLine("Gain of zone " + std::to_string(slider + 1) + " at its " + limit + " (" + std::to_string(position) +
                   ")");
}

void SendFocusDepth(CTTAutomate& automate) {
  automate.SetFocusDepth(focusDepthTable[focusIndex]);
  LogFocusDepth();
}

}  // namespace

void OnSpecialKey(int key, int, int) {
  runLog->WriteLine(true, "%d pressed", key);
  switch (key) {
    case kLeft: StepLeft(); break;
    case kUp: StepUp(); break;
    case kRight: StepRight(); break;
    case kDown: StepDown(); break;
    case kF1: ToggleKeyList(); break;
    case kEnd: exit(1);
    default: break;
  }
}

void StepRight() {
  if (AdjustCalibration(adjustStep, 0.0)) return;
  const short before = RaiseTGC(controlHost.m_TTAutomate, focusIndex);
  short tgc[8];
  LogTGCPositions(tgc);
  if (tgc[focusIndex] == before && before >= kMaxTGC) SayGainLimit(focusIndex, before, "maximum");
}

void StepLeft() {
  if (AdjustCalibration(-adjustStep, 0.0)) return;
  CTTAutomate& automate = controlHost.m_TTAutomate;
  const short position = automate.GetTGCPosition(focusIndex);
  automate.SetTGCPosition(focusIndex, position - 1 >= kMinTGC ? position - 1 : kMinTGC);
  short tgc[8];
  LogTGCPositions(tgc);
  if (tgc[focusIndex] == position && position <= kMinTGC) SayGainLimit(focusIndex, position, "minimum");
}

// Shallower focus; the current zone's slider is raised first, unlogged.
void StepUp() {
  if (AdjustCalibration(0.0, -adjustStep)) return;
  CTTAutomate& automate = controlHost.m_TTAutomate;
  RaiseTGC(automate, focusIndex);
  focusIndex = focusIndex - 1 < 0 ? 0 : focusIndex - 1;
  SendFocusDepth(automate);
}

// Deeper focus; no slider changes.
void StepDown() {
  if (AdjustCalibration(0.0, adjustStep)) return;
  focusIndex = focusIndex + 1 >= kDeepestFocusZone ? kDeepestFocusZone : focusIndex + 1;
  SendFocusDepth(controlHost.m_TTAutomate);
}

void LogTGCPositions() {
  short tgc[8];
  LogTGCPositions(tgc);
}

// The depth the scanner reports, not the table entry that was sent.
void LogFocusDepth() {
  OperatorRecord("Focus Depth = %d mm", controlHost.m_TTAutomate.GetFocusDepth());
}
