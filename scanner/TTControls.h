// Wrappers of the scanner's two controls: each operation is one automation call by DISPID.
// A failed call answers false, 0 or an empty text.
#pragma once

#include "platform/AppFramework.h"

// The automation control (control id 1001): opens the scanner and sets its imaging parameters.
class CTTAutomate : public CWnd {
 public:
  static const CLSID clsid;
  virtual BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect,
                      CWnd* parent, UINT id);

  BOOL OpenTT2000();                                     // false: scanner not available
  BOOL CloseTT2000();
  BOOL Command5();
  BOOL SetExam(LPCSTR examName);
  BOOL Command7();
  BOOL SetFocusDepth(short millimetres);
  short GetTGCPosition(short slider);                    // slider 0..7 -> 1..60
  BOOL SetTGCPosition(short slider, short position);
  BOOL Command18();
  BOOL Command19();
  BOOL SetContrast(short contrast);                      // 100..4095
  BOOL SetOption28(short enabled);                       // 0 or 1
  short SetValuePair31(long first, long second);
  BOOL OpenFrameStreamTransmitter(LPCSTR streamName, short a, long bufferSize, LPCSTR b, short c);
  BOOL StartTransmitting();
  BOOL StopTransmitting();
  short GetTransmitterStatus();                          // 0 closed, 1 open, 2 transmitting
  BOOL SetValueTriple38(short a, short b, short c);
  short GetBrightness();                                 // -80..80
  short GetContrast();                                   // 100..4095
  short GetDepth();                                      // mm
  short GetFocusDepth();                                 // mm
  CString GetImageIntensityMap();
  short GetPersistence();                                // 0..7
  CString GetSmoothingAlgorithm();
  short GetImagingOperState();
  CString GetExamName();
  BOOL SetImagingMode(short mode);                       // 0 B-mode, 3 Color Doppler
  short GetImagingMode();
};

// The frame receiver (control id 1000): streams the frames; fires FrameArrived (DISPID 1).
class CTTFrameReceiver : public CWnd {
 public:
  static const CLSID clsid;
  virtual BOOL Create(LPCSTR className, LPCSTR windowName, DWORD style, const RECT& rect,
                      CWnd* parent, UINT id);

  BOOL OpenFrameReceiver(LPCSTR streamName);             // false: stream not opened
  BOOL CloseFrameReceiver();
  BOOL FrameDone();                                      // ends every FrameArrived
  long GetFrameBitmapInfo();  // address of the 40-byte bitmap header + 256-entry palette, or 0
  long GetFrameBits();        // address of the 8-bit pixel rows, or 0
  CString GetFrameAcquisitionTime();
};

// DISPIDs of the two controls.
enum TTAutomateDispid : DISPID {
  DISPID_OpenTT2000 = 1, DISPID_CloseTT2000 = 2, DISPID_Command5 = 5, DISPID_SetExam = 6,
  DISPID_Command7 = 7, DISPID_SetFocusDepth = 10, DISPID_GetTGCPosition = 16,
  DISPID_SetTGCPosition = 17, DISPID_Command18 = 18, DISPID_Command19 = 19,
  DISPID_SetContrast = 21, DISPID_SetOption28 = 28, DISPID_SetValuePair31 = 31,
  DISPID_OpenFrameStreamTransmitter = 32, DISPID_StartTransmitting = 34,
  DISPID_StopTransmitting = 35, DISPID_GetTransmitterStatus = 36, DISPID_SetValueTriple38 = 38,
  DISPID_GetBrightness = 41, DISPID_GetContrast = 42, DISPID_GetDepth = 43,
  DISPID_GetFocusDepth = 44, DISPID_GetImageIntensityMap = 45, DISPID_GetPersistence = 46,
  DISPID_GetSmoothingAlgorithm = 47, DISPID_GetImagingOperState = 48, DISPID_GetExamName = 50,
  DISPID_SetImagingMode = 58, DISPID_GetImagingMode = 59
};

enum TTFrameReceiverDispid : DISPID {
  DISPID_FrameArrived = 1,  // event
  DISPID_OpenFrameReceiver = 1, DISPID_CloseFrameReceiver = 2, DISPID_FrameDone = 4,
  DISPID_GetFrameBitmapInfo = 5, DISPID_GetFrameBits = 6, DISPID_GetFrameAcquisitionTime = 12
};
