// The character keys: every key is logged first, then runs its command (scanner settings,
// display and capture toggles, the vessel search, the calibration procedure).
#include "calibration/Caliper.h"
#include "calibration/CalibrationProcedure.h"
#include "display/Display.h"
#include "display/OperatorOverlays.h"
#include "input/Input.h"
#include "processing/FrameProcessor.h"
#include "scanner/Scanner.h"
#include "base/Console.h"
#include "base/OperatorLine.h"
#include "base/RunLog.h"
#include "sources/SourceDevice.h"

#include <string>

bool command5Active = false;
bool valuePair31State = false;

namespace {

const unsigned char kEnter = 13;
const unsigned char kEscape = 27;
const short kBMode = 0;
const short kColorDoppler = 3;
const short kMinContrast = 100;
const int kMaxContrast = 4095;

void ToggleCommand5(CTTAutomate& automate) {
  if (!command5Active) {
    automate.Command5();
    command5Active = true;
  } else {
    automate.Command7();
    command5Active = false;
  }
}

// D: a detection cycle needs Doppler colour, so it only starts in Color Doppler mode.
void StartVesselSearch(CTTAutomate& automate) {
  if (automate.GetImagingMode() == kColorDoppler) {
    frameProcessor->ResetDoppler();
    Say("");
    OperatorSay("Finding centers of blood vessels");
    frameProcessor->m_DetectVessels = true;
  } else {
    OperatorSay("You must be in Color Doppler mode for automatic initialization");
  }
}

// d: Color Doppler <-> B-mode; any other mode is left alone.
void SwitchImagingMode(CTTAutomate& automate) {
  if (automate.GetImagingMode() == kColorDoppler) {
    Say("");
    OperatorSay("Switching to B-Mode Scan");
    automate.SetImagingMode(kBMode);
  } else if (automate.GetImagingMode() == kBMode) {
    Say("");
    OperatorSay("Switching to Color Doppler Mode");
    automate.SetImagingMode(kColorDoppler);
  }
}

// p: +10 %, truncated, capped at the scanner's maximum. Every value comes from a fresh reading;
// the line reports what the scanner holds afterwards, not what was sent.
void IncreaseContrast(CTTAutomate& automate) {
  std::string line = "Increasing contrast from " + std::to_string(automate.GetContrast());
  int contrast = static_cast<int>(automate.GetContrast() * 1.1);
  if (contrast > kMaxContrast)
    contrast = kMaxContrast;
  else
    contrast = static_cast<int>(automate.GetContrast() * 1.1);
  automate.SetContrast(static_cast<short>(contrast));
  OperatorSay(line + " to " + std::to_string(automate.GetContrast()));
}

// q: -10 %, truncated, never below the scanner's minimum.
void DecreaseContrast(CTTAutomate& automate) {
  std::string line = "Decreasing contrast from " + std::to_string(automate.GetContrast());
  int contrast = static_cast<int>(automate.GetContrast() * 0.9);
  if (contrast <= kMinContrast) contrast = kMinContrast;
  automate.SetContrast(static_cast<short>(contrast));
  OperatorSay(line + " to " + std::to_string(automate.GetContrast()));
}

// u: sends the old state and its negation, then keeps the negation.
void ToggleValuePair31(CTTAutomate& automate) {
  const bool previous = valuePair31State;
  valuePair31State = !previous;
  automate.SetValuePair31(previous ? 1 : 0, previous ? 0 : 1);
}

// z: coarse 0.01 and fine 0.001 display units per arrow press; any other step becomes coarse.
void ToggleAdjustStep() {
  adjustStep = adjustStep == 0.01 ? 0.001 : 0.01;
}

// F: the picture holds while frames go on being counted; captures and detection wait.
void ToggleFreeze() {
  controlHost.m_Frozen = !controlHost.m_Frozen;
  runLog->WriteLine(true, controlHost.m_Frozen ? "Picture frozen: frames are counted, not shown; captures and detection wait (F: live)"
                                               : "Picture live again");
}

// P, comma and period: the replay's player pauses, plays on or steps one frame back or forward.
void ControlReplay(PlayerCommand command) {
  SourceLink link = SourceLink::kProducing;
  if (GetSourceLink(&link) && link == SourceLink::kEnded) {
    runLog->WriteLine(true, "The replay has ended: it takes no pause or step");
    return;
  }
  if (!SendPlayerCommand(command)) {
    runLog->WriteLine(true, "No replay to pause or step: the source plays no file");
    return;
  }
  PlayerPosition position;
  GetPlayerPosition(&position);
  if (command == PlayerCommand::kPauseOrPlay)
    runLog->WriteLine(true, position.paused ? "Replay paused at frame %ld" : "Replay plays on from frame %ld", position.frame);
  else
    runLog->WriteLine(true, "Replay step %s from frame %ld", command == PlayerCommand::kStepBack ? "back" : "forward",
                      position.frame);
}

}  // namespace

void OnKeyboard(unsigned char key, int, int) {
  runLog->WriteLine(true, "%c pressed", key);

  CTTAutomate& automate = controlHost.m_TTAutomate;
  switch (key) {
    case kEnter: CalibrationEnter(); break;
    case kEscape: CalibrationEscape(); break;
    case ' ': ToggleCommand5(automate); break;
    case 'C': StartCalibration(); break;
    case 'D': StartVesselSearch(automate); break;
    case 'K': StartCheck(); break;
    case 'L': ToggleCaliper(); break;
    case 'F': ToggleFreeze(); break;
    case 'P': ControlReplay(PlayerCommand::kPauseOrPlay); break;
    case ',': ControlReplay(PlayerCommand::kStepBack); break;
    case '.': ControlReplay(PlayerCommand::kStepForward); break;
    case 'R': ResetCalibration(); break;
    case 'a':
      option28Enabled = !option28Enabled;
      automate.SetOption28(option28Enabled ? 1 : 0);
      break;
    case 'b': borderVisible = !borderVisible; break;
    case 'c': coloredPixelsVisible = !coloredPixelsVisible; break;
    case 'd': SwitchImagingMode(automate); break;
    case 'f': automate.Command18(); break;
    case 'h': ToggleKeyList(); break;
    case 'i': ToggleStatusLine(); break;
    case 'm': StartMeasurement(); break;
    case 'o': frameProcessor->m_SaveFrames = !frameProcessor->m_SaveFrames; break;
    case 'p': IncreaseContrast(automate); break;
    case 's': ToggleDepthScale(); break;
    case 'q': DecreaseContrast(automate); break;
    case 'u': ToggleValuePair31(automate); break;
    case 'w': SaveCalibration(); break;
    case 'z': ToggleAdjustStep(); break;
    default: break;
  }
}
