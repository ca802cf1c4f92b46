// Stand-ins for the application framework: the application object and its initialisation,
// OLE start-up, text strings, and a dialog that hosts controls. A dialog template lists its
// controls by id and CLSID; creating the dialog creates the controls, DoDataExchange binds
// them to wrapper members, and the event sink map routes a control's event (control id,
// DISPID) to a handler, always on the main thread.
#pragma once

#include "platform/Ole.h"
#include "platform/Win32.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

class CString {
 public:
  CString() = default;
  CString(const char* text) : m_Text(text ? text : "") {}
  CString(const std::string& text) : m_Text(text) {}
  operator const char*() const { return m_Text.c_str(); }
  int GetLength() const { return static_cast<int>(m_Text.size()); }
  bool IsEmpty() const { return m_Text.empty(); }

 private:
  std::string m_Text;
};

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
};

BOOL AfxWinInit(HINSTANCE instance, HINSTANCE previousInstance, LPSTR commandLine, int showCommand);
BOOL AfxOleInit();
void AfxEnableControlContainer(void* containerManager = nullptr);

struct RECT {
  long left, top, right, bottom;
};

class CWnd;
class CDialog;

// One control of a dialog template; positions and sizes in dialog units.
struct DialogItemTemplate {
  UINT id;
  const char* className;  // "BUTTON", or nullptr for an OLE control
  const CLSID* clsid;     // the control's class, for OLE controls
  const char* text;
  short x, y, cx, cy;
};

struct DialogTemplate {
  UINT id;
  const char* caption;
  short cx, cy;
  const char* fontName;
  short fontSize;
  bool visible;
  std::vector<DialogItemTemplate> items;
};

// Makes a template available to CDialog::Create by its id (the resource script's role).
void AfxRegisterDialogTemplate(const DialogTemplate* dialogTemplate);
const DialogTemplate* AfxFindDialogTemplate(UINT id);

class CDataExchange {
 public:
  explicit CDataExchange(CDialog* dialog) : m_pDlgWnd(dialog) {}
  CDialog* m_pDlgWnd;
};

// Binds the dialog's control window with this id to a wrapper member.
void DDX_Control(CDataExchange* exchange, int controlId, CWnd& control);

class CWnd {
 public:
  CWnd() = default;
  virtual ~CWnd();
  CWnd(const CWnd&) = delete;
  CWnd& operator=(const CWnd&) = delete;

  // Creates the control of class clsid as a child window with this id.
  BOOL CreateControl(REFCLSID clsid, LPCSTR windowName, DWORD style, const RECT& rect, CWnd* parent,
                     UINT id);
  virtual BOOL DestroyWindow();
  HWND GetSafeHwnd() const { return m_hWnd; }
  UINT GetDlgCtrlID() const { return m_ControlId; }

  // Automation call of operation dispid: the typed result, or an empty one when the call fails
  // or no control is bound.
  VARIANT InvokeHelper(DISPID dispid, VARTYPE resultType, const std::vector<VARIANT>& args = {});

 protected:
  friend void DDX_Control(CDataExchange*, int, CWnd&);
  friend class CDialog;
  HWND m_hWnd = nullptr;
  UINT m_ControlId = 0;
  std::unique_ptr<IControlObject> m_Control;
};

// The event sink map: which handler receives event dispid of control controlId.
typedef void (CWnd::*AFX_EVENT_HANDLER)();
struct AFX_EVENTSINKMAP_ENTRY {
  UINT controlId;
  DISPID dispid;
  AFX_EVENT_HANDLER handler;
};
struct AFX_EVENTSINKMAP {
  const AFX_EVENTSINKMAP_ENTRY* entries;
  int count;
};
struct AFX_MSGMAP {
  int count;
};

class CDialog : public CWnd {
 public:
  CDialog() = default;
  explicit CDialog(UINT templateId, CWnd* parent = nullptr);
  // A derived dialog whose members wrap controls calls DestroyWindow in its own destructor.
  ~CDialog() override;

  // Creates the (modeless) dialog window from its template, with its controls.
  BOOL Create(UINT templateId, CWnd* parent = nullptr);
  BOOL DestroyWindow() override;

  virtual void DoDataExchange(CDataExchange* exchange);
  virtual const AFX_MSGMAP* GetMessageMap() const;
  virtual const AFX_EVENTSINKMAP* GetEventSinkMap() const;

  // Delivers one control event through the event sink map (main thread only).
  void OnControlEvent(UINT controlId, DISPID dispid);

 private:
  friend void DDX_Control(CDataExchange*, int, CWnd&);
  class Site;
  UINT m_TemplateId = 0;
  CWnd* m_Parent = nullptr;
  std::map<UINT, std::unique_ptr<IControlObject>> m_UnboundControls;
  std::vector<CWnd*> m_BoundControls;
  std::vector<std::unique_ptr<Site>> m_Sites;
};

// Called by the message pump for a WM_CONTROL_EVENT.
void AfxDispatchControlEvent(const MSG& message);
