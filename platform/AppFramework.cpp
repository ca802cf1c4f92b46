/*
 * Creates dialogs from registered templates, moves their controls into wrapper members and carries
 * control events to handler methods. CDialog::Create makes the control objects, then
 * DoDataExchange hands them over through DDX_Control, which gives each bound control a Site. A
 * Site puts an event in the thread message queue, and AfxDispatchControlEvent later looks up its
 * handler in the dialog's sink map. The template map and the list of live dialogs are shared
 * without a lock, so both need to stay on one thread.
 */
#include "platform/AppFramework.h"
#include "platform/MessagePump.h"

#include <algorithm>

namespace {

CWinApp* theApp = nullptr;

// Built on first use, so a static initialiser in another file can register a template whatever the
// initialisation order.
std::map<UINT, const DialogTemplate*>& DialogTemplates() {
  static std::map<UINT, const DialogTemplate*> templates;
  return templates;
}

// Dialogs that exist, so that an event queued for a dialog destroyed since is dropped. Never
// destroyed: a dialog with static storage (the control host) leaves it in its destructor, which
// runs after every function-local static made later than the dialog is gone.
std::vector<CDialog*>& LiveDialogs() {
  static std::vector<CDialog*>* dialogs = new std::vector<CDialog*>;
  return *dialogs;
}

}  // namespace

CWinApp::CWinApp() {
  theApp = this;
}

CWinApp::~CWinApp() {
  if (theApp == this) theApp = nullptr;
}

BOOL AfxWinInit(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  if (!theApp || !instance) return FALSE;
  return TRUE;
}

BOOL AfxOleInit() {
  return TRUE;
}

void AfxEnableControlContainer(void*) {}

void AfxRegisterDialogTemplate(const DialogTemplate* dialogTemplate) {
  // Only the pointer is kept, so the template must outlive its use; a second one with the same id
  // replaces the first.
  DialogTemplates()[dialogTemplate->id] = dialogTemplate;
}

const DialogTemplate* AfxFindDialogTemplate(UINT id) {
  auto found = DialogTemplates().find(id);
  return found == DialogTemplates().end() ? nullptr : found->second;
}

CWnd::~CWnd() = default;

BOOL CWnd::CreateControl(REFCLSID clsid, LPCSTR, DWORD, const RECT&, CWnd*, UINT id) {
  m_Control = CoCreateControl(clsid);
  m_ControlId = id;
  m_hWnd = this;
  return m_Control ? TRUE : FALSE;
}

BOOL CWnd::DestroyWindow() {
  m_Control.reset();
  m_hWnd = nullptr;
  return TRUE;
}

VARIANT CWnd::InvokeHelper(DISPID dispid, VARTYPE resultType, const std::vector<VARIANT>& args) {
  VARIANT result;
  // The type must match exactly, without conversion: a VT_I4 answer to a call that asked for VT_I2
  // comes back empty.
  if (!m_Control || !m_Control->Invoke(dispid, args, &result) || result.vt != resultType)
    return VARIANT{};
  return result;
}

// A control's site in its dialog: events become messages for the main thread.
class CDialog::Site : public IControlSite {
 public:
  Site(CDialog* dialog, UINT controlId) : m_Dialog(dialog), m_ControlId(controlId) {}
  void FireEvent(DISPID dispid) override {
    // May run on the control's own thread, so it only queues; the dialog pointer is not followed
    // here.
    QueueThreadMessage(MSG{m_Dialog, WM_CONTROL_EVENT, static_cast<WPARAM>(m_ControlId), dispid});
  }

 private:
  CDialog* m_Dialog;
  UINT m_ControlId;
};

CDialog::CDialog(UINT templateId, CWnd* parent) : m_TemplateId(templateId), m_Parent(parent) {}

CDialog::~CDialog() {
  // A derived class's wrapper members are already destroyed here, so m_BoundControls must have
  // been emptied by an earlier DestroyWindow; then m_hWnd is null and this call returns at once.
  CDialog::DestroyWindow();
}

BOOL CDialog::Create(UINT templateId, CWnd* parent) {
  const DialogTemplate* dialogTemplate = AfxFindDialogTemplate(templateId);
  // An open dialog refuses a second Create until DestroyWindow has cleared m_hWnd.
  if (!dialogTemplate || m_hWnd) return FALSE;
  m_TemplateId = templateId;
  m_Parent = parent;
  m_hWnd = this;
  LiveDialogs().push_back(this);
  for (const DialogItemTemplate& item : dialogTemplate->items) {
    if (!item.clsid) continue;  // buttons need no object here: the dialog is never shown
    m_UnboundControls[item.id] = CoCreateControl(*item.clsid);
  }
  CDataExchange exchange(this);
  DoDataExchange(&exchange);
  return TRUE;
}

BOOL CDialog::DestroyWindow() {
  if (!m_hWnd) return FALSE;
  auto& dialogs = LiveDialogs();
  dialogs.erase(std::remove(dialogs.begin(), dialogs.end(), this), dialogs.end());
  // Controls go first: none may fire into a site that is gone.
  for (CWnd* control : m_BoundControls) control->DestroyWindow();
  m_BoundControls.clear();
  m_UnboundControls.clear();
  m_Sites.clear();
  m_hWnd = nullptr;
  return TRUE;
}

void CDialog::DoDataExchange(CDataExchange*) {}

const AFX_MSGMAP* CDialog::GetMessageMap() const {
  static const AFX_MSGMAP map{0};
  return &map;
}

const AFX_EVENTSINKMAP* CDialog::GetEventSinkMap() const {
  static const AFX_EVENTSINKMAP map{nullptr, 0};
  return &map;
}

void CDialog::OnControlEvent(UINT controlId, DISPID dispid) {
  const AFX_EVENTSINKMAP* map = GetEventSinkMap();
  for (int i = 0; i < map->count; ++i) {
    const AFX_EVENTSINKMAP_ENTRY& entry = map->entries[i];
    // The first matching entry wins, and an event without one is dropped.
    if (entry.controlId == controlId && entry.dispid == dispid) {
      (this->*entry.handler)();
      return;
    }
  }
}

void DDX_Control(CDataExchange* exchange, int controlId, CWnd& control) {
  CDialog* dialog = exchange->m_pDlgWnd;
  auto found = dialog->m_UnboundControls.find(static_cast<UINT>(controlId));
  // An id that is not in the template, or is already bound, leaves the wrapper untouched.
  if (found == dialog->m_UnboundControls.end()) return;
  // The wrapper now owns the control while the dialog keeps a plain pointer to the wrapper, which
  // must therefore live until DestroyWindow.
  control.m_Control = std::move(found->second);
  dialog->m_UnboundControls.erase(found);
  control.m_ControlId = static_cast<UINT>(controlId);
  control.m_hWnd = &control;
  dialog->m_BoundControls.push_back(&control);
  if (control.m_Control) {
    dialog->m_Sites.push_back(std::make_unique<CDialog::Site>(dialog, control.m_ControlId));
    // Comes last, since the control may fire from here on. The Site is held by pointer, so its
    // address survives growth of m_Sites.
    control.m_Control->SetSite(dialog->m_Sites.back().get());
  }
}

void AfxDispatchControlEvent(const MSG& message) {
  CDialog* dialog = static_cast<CDialog*>(message.hwnd);
  auto& dialogs = LiveDialogs();
  // Compares addresses only, because the dialog may already be gone.
  if (std::find(dialogs.begin(), dialogs.end(), dialog) == dialogs.end()) return;
  dialog->OnControlEvent(static_cast<UINT>(message.wParam), static_cast<DISPID>(message.lParam));
}
