// The hidden dialog that hosts the scanner's two controls and receives the frame event.
#pragma once

#include "platform/AppFramework.h"
#include "scanner/TTControls.h"

class FrameProcessor;

#define IDD_INVISIBLE_DIALOG 101
#define IDC_TTFRAMERECEIVER 1000
#define IDC_TTAUTOMATE 1001

class InvisibleDialog : public CDialog {
 public:
  explicit InvisibleDialog(CWnd* parent = nullptr);
  ~InvisibleDialog() override;

  CTTFrameReceiver m_TTFrameReceiver;
  CTTAutomate m_TTAutomate;
  bool m_NewFrame = false;                          // raised per frame, cleared by OnIdle
  // The operator's freeze: frames still come and are counted, but the picture, the captures and
  // a detection cycle hold until it is lifted.
  bool m_Frozen = false;
  unsigned char* m_DisplayBuffer = nullptr;         // the display buffer, given by main
  FrameProcessor* m_FrameProcessor = nullptr;       // given by main

  // Handler of the frame receiver's FrameArrived event (DISPID 1 of control 1000).
  void OnFrameArrived();

  void DoDataExchange(CDataExchange* exchange) override;
  const AFX_MSGMAP* GetMessageMap() const override;
  const AFX_EVENTSINKMAP* GetEventSinkMap() const override;
};

// Opens the scanner, opens and starts its frame stream, applies the imaging settings and logs
// what the scanner reports. True when the frame stream is being received.
bool ScannerStartup();
