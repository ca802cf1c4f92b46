/*
 * Ties the scanner's two controls to their wrapper members and the frame event to its handler. The
 * template is registered during static initialisation, so that the dialog can later be created by
 * its id; DoDataExchange then binds each control to its member, and the event sink map leads
 * FrameArrived to OnFrameArrived.
 */
#include "scanner/InvisibleDialog.h"

namespace {

// Dialog template 101: never shown; the buttons only keep the template's layout.
const DialogTemplate invisibleDialogTemplate{
    IDD_INVISIBLE_DIALOG, "Dialog", 263, 161, "MS Sans Serif", 8, false,
    {
        {1, "BUTTON", nullptr, "OK", 206, 7, 50, 14},
        {2, "BUTTON", nullptr, "Cancel", 206, 24, 50, 14},
        {IDC_TTFRAMERECEIVER, nullptr, &CTTFrameReceiver::clsid, "", 7, 7, 60, 25},
        {IDC_TTAUTOMATE, nullptr, &CTTAutomate::clsid, "", 23, 64, 81, 77},
    }};

const struct RegisterTemplate {
  RegisterTemplate() { AfxRegisterDialogTemplate(&invisibleDialogTemplate); }
} registerTemplate;

const AFX_EVENTSINKMAP_ENTRY eventSinkEntries[] = {
    {IDC_TTFRAMERECEIVER, DISPID_FrameArrived,
     static_cast<AFX_EVENT_HANDLER>(&InvisibleDialog::OnFrameArrived)},
};

}  // namespace

InvisibleDialog::InvisibleDialog(CWnd* parent) : CDialog(IDD_INVISIBLE_DIALOG, parent) {}

InvisibleDialog::~InvisibleDialog() {
  // The control members still exist here, as members are destroyed only after this body.
  DestroyWindow();
}

void InvisibleDialog::DoDataExchange(CDataExchange* exchange) {
  CDialog::DoDataExchange(exchange);
  DDX_Control(exchange, IDC_TTFRAMERECEIVER, m_TTFrameReceiver);
  DDX_Control(exchange, IDC_TTAUTOMATE, m_TTAutomate);
}

const AFX_MSGMAP* InvisibleDialog::GetMessageMap() const {
  static const AFX_MSGMAP map{0};
  return &map;
}

const AFX_EVENTSINKMAP* InvisibleDialog::GetEventSinkMap() const {
  // The 1 is the number of rows in eventSinkEntries and has to change with it.
  static const AFX_EVENTSINKMAP map{eventSinkEntries, 1};
  return &map;
}
