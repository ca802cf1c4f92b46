// Opens the scanner, starts its frame stream, applies the fixed imaging settings and logs the
// settings the scanner reports back.
#include "scanner/InvisibleDialog.h"
#include "scanner/Scanner.h"
#include "base/RunLog.h"

#include <iostream>

namespace {

// The transmitter and the receiver are both opened with this name, which is what ties them to one
// stream.
const char kStreamName[] = "TTSample1";

bool OpenReceiver(CTTFrameReceiver& receiver) {
  if (!receiver.OpenFrameReceiver(kStreamName)) {
    std::cout << "Frame Receiver open failed" << std::endl;
    return false;
  }
  std::cout << "Frame Receiver open" << std::endl;
  return true;
}

}  // namespace

bool ScannerStartup() {
  CTTAutomate& automate = controlHost.m_TTAutomate;
  if (!automate.OpenTT2000()) {
    std::cout << "m_TTAutomate.OpenTT2000() failed" << std::endl;
    return false;
  }
  std::cout << "TTAutomate open successful" << std::endl;
  // The result is not tested here; a transmitter that did not open shows up as status 0 in the
  // switch below.
  automate.OpenFrameStreamTransmitter(kStreamName, 3, 1048576, "LIO", 1);
  if (!OpenReceiver(controlHost.m_TTFrameReceiver)) return false;
  automate.SetOption28(option28Enabled ? 1 : 0);
  automate.StartTransmitting();
  // Status 0 or 1 ends startup; 2 and any unlisted value go on. A failed status call also answers
  // 0, so it is reported as not open.
  switch (automate.GetTransmitterStatus()) {
    case 0:
      std::cout << "Frame stream transmitter not open" << std::endl;
      return false;
    case 1:
      std::cout << "Frame stream transmitter open but not transmitting" << std::endl;
      return false;
    case 2:
      std::cout << "Frame stream transmitter open and transmitting" << std::endl;
      break;
    default:
      break;
  }
  // Second open under the same name, after the status check; a failure here ends startup before
  // the exam, focus and TGC settings are sent.
  if (!OpenReceiver(controlHost.m_TTFrameReceiver)) return false;

  automate.SetExam("venous");
  // With the initial focusIndex of 1 this sends 13 mm.
  automate.SetFocusDepth(focusDepthTable[focusIndex]);
  automate.SetValuePair31(4095, 0);
  automate.SetValueTriple38(596, 578, 0);
  automate.SetValuePair31(1024, 1);
  // Puts all eight sliders at 60, the top of their 1..60 range.
  for (short slider = 0; slider < 8; ++slider) automate.SetTGCPosition(slider, 60);
  automate.Command19();
  automate.Command18();

  // Read back from the control rather than assumed to be 60; a failed read appears in the log as
  // 0, outside the valid range.
  short tgc[8];
  for (short slider = 7; slider >= 0; --slider) tgc[slider] = automate.GetTGCPosition(slider);
  runLog->WriteLine(true, "TGCPositions (1~60)= (%d, %d, %d, %d, %d, %d, %d, %d)", tgc[0], tgc[1],
                    tgc[2], tgc[3], tgc[4], tgc[5], tgc[6], tgc[7]);
  runLog->WriteLine(true, "Brightness (-80~80)= %d", automate.GetBrightness());
  runLog->WriteLine(true, "Contrast (100~4095)= %d", automate.GetContrast());
  runLog->WriteLine(true, "Depth (mm)         = %d", automate.GetDepth());
  runLog->WriteLine(true, "Focus Depth (mm)   = %d", automate.GetFocusDepth());
  // The cast hands the variadic call a plain pointer for %s; the temporary CString lives until the
  // statement ends.
  runLog->WriteLine(true, "image intensity map= %s",
                    static_cast<const char*>(automate.GetImageIntensityMap()));
  runLog->WriteLine(true, "GetPersistence(0~7)= %d", automate.GetPersistence());
  runLog->WriteLine(true, "Smoothing Algorithm= %s",
                    static_cast<const char*>(automate.GetSmoothingAlgorithm()));
  runLog->WriteLine(true, "Imaging oper state = %d", automate.GetImagingOperState());
  runLog->WriteLine(true, "Exam Name          = %s",
                    static_cast<const char*>(automate.GetExamName()));
  // True rests on the opens and the transmitter status; results of the imaging setters do not
  // affect it.
  return true;
}
