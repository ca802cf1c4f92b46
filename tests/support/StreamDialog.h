// A host for a frame source's two controls, as the viewer's dialog hosts them: each frame
// event hands the frame to TakeFrame while the source holds it, then gives it back.
#pragma once

#include "platform/MessagePump.h"
#include "scanner/InvisibleDialog.h"
#include "scanner/TTControls.h"

#include <functional>
#include <string>

class StreamDialog : public CDialog {
 public:
  // creator makes the source's controls.
  explicit StreamDialog(ControlCreator creator) : CDialog(kId) {
    static const DialogTemplate streamTemplate{kId, "Frames", 100, 100, "MS Sans Serif", 8, false,
                                               {{IDC_TTFRAMERECEIVER, nullptr, &CTTFrameReceiver::clsid, "", 0, 0, 10, 10},
                                                {IDC_TTAUTOMATE, nullptr, &CTTAutomate::clsid, "", 0, 0, 10, 10}}};
    AfxRegisterDialogTemplate(&streamTemplate);
    SetControlCreatorForTesting(creator);
    Create(kId);
    SetControlCreatorForTesting(nullptr);
  }
  ~StreamDialog() override { Close(); }
  // Ends the controls and drops the events still queued for them.
  void Close() {
    DestroyWindow();
    PumpThreadMessages(0);
  }

  bool StartStream() {
    return m_Automate.OpenTT2000() && m_Automate.OpenFrameStreamTransmitter("TTSample1", 3, 1048576, "LIO", 1) &&
           m_Receiver.OpenFrameReceiver("TTSample1") && m_Automate.StartTransmitting();
  }
  // Pumps until done() holds; gives up after about twenty seconds.
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      PumpThreadMessages(20);
      if (done()) return true;
    }
    return false;
  }
  // Pumps until a frame is taken after which done() holds; false after about twenty seconds.
  bool PumpUntilFrame(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      const int before = m_Taken;
      PumpThreadMessages(20);
      if (m_Taken > before && done()) return true;
    }
    return false;
  }
  bool NextFrame() {
    return PumpUntilFrame([] { return true; });
  }

  CTTFrameReceiver m_Receiver;
  CTTAutomate m_Automate;
  int m_Events = 0;  // frame events
  int m_Taken = 0;   // frames taken: events that handed out a frame
  std::string m_AcquisitionTime;  // the last frame's

 protected:
  // Called for each event that hands out a frame (both parts present).
  virtual void TakeFrame(const BITMAPINFOHEADER& info, const unsigned char* bits) = 0;

 private:
  static const UINT kId = 9100;

  void OnFrameArrived() {
    ++m_Events;
    const auto* info = reinterpret_cast<const BITMAPINFOHEADER*>(m_Receiver.GetFrameBitmapInfo());
    const auto* bits = reinterpret_cast<const unsigned char*>(m_Receiver.GetFrameBits());
    m_AcquisitionTime = static_cast<const char*>(m_Receiver.GetFrameAcquisitionTime());
    if (info && bits) {
      ++m_Taken;
      TakeFrame(*info, bits);
    }
    m_Receiver.FrameDone();
  }
  void DoDataExchange(CDataExchange* exchange) override {
    DDX_Control(exchange, IDC_TTFRAMERECEIVER, m_Receiver);
    DDX_Control(exchange, IDC_TTAUTOMATE, m_Automate);
  }
  const AFX_EVENTSINKMAP* GetEventSinkMap() const override {
    static const AFX_EVENTSINKMAP_ENTRY entries[] = {
        {IDC_TTFRAMERECEIVER, DISPID_FrameArrived, static_cast<AFX_EVENT_HANDLER>(&StreamDialog::OnFrameArrived)}};
    static const AFX_EVENTSINKMAP map{entries, 1};
    return &map;
  }
};
