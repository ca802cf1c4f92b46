// A test double of the scanner's controls: records every call (control, DISPID, arguments) in
// one shared list, in order, and answers from a script. Unscripted calls answer empty, which
// the wrappers read as false / 0 / "".
#pragma once

#include "platform/Ole.h"
#include "scanner/InvisibleDialog.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

struct ControlCall {
  std::string control;  // "automate" or "receiver"
  DISPID dispid;
  std::vector<VARIANT> args;

  // e.g. "automate 17(3,60)" or "receiver 1(TTSample1)"
  std::string ToString() const {
    std::ostringstream text;
    text << control << ' ' << dispid << '(';
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) text << ',';
      if (args[i].vt == VT_BSTR) text << args[i].bstrVal; else text << args[i].lVal;
    }
    text << ')';
    return text.str();
  }
};

class RecordingControl : public IControlObject {
 public:
  RecordingControl(std::string name, std::vector<ControlCall>* log) : m_Name(std::move(name)), m_Log(log) {}

  // Answers given once each, in order, before the standing answer.
  void AnswerOnce(DISPID dispid, const VARIANT& value) { m_Once[dispid].push_back(value); }
  // The answer given whenever no one-time answer is left.
  void Answer(DISPID dispid, const VARIANT& value) { m_Standing[dispid] = value; }
  // Full control over answers (e.g. a stateful scanner); takes precedence when set.
  std::function<VARIANT(DISPID, const std::vector<VARIANT>&)> m_Handler;

  bool Invoke(DISPID dispid, const std::vector<VARIANT>& args, VARIANT* result) override {
    m_Log->push_back(ControlCall{m_Name, dispid, args});
    VARIANT answer;
    if (m_Handler) {
      answer = m_Handler(dispid, args);
    } else if (!m_Once[dispid].empty()) {
      answer = m_Once[dispid].front();
      m_Once[dispid].pop_front();
    } else if (m_Standing.count(dispid)) {
      answer = m_Standing[dispid];
    }
    if (result) *result = answer;
    return answer.vt != VT_EMPTY;
  }
  void SetSite(IControlSite* site) override { m_Site = site; }

  IControlSite* m_Site = nullptr;

 private:
  std::string m_Name;
  std::vector<ControlCall>* m_Log;
  std::map<DISPID, std::deque<VARIANT>> m_Once;
  std::map<DISPID, VARIANT> m_Standing;
};

// Puts a fresh pair of recording controls into the global control host for one test.
// The objects are owned by the host; the pointers stay valid until Detach or the next Attach.
class RecordingControls {
 public:
  RecordingControls() { Attach(); }
  ~RecordingControls() { Detach(); }

  std::vector<ControlCall> calls;
  RecordingControl* automate = nullptr;
  RecordingControl* receiver = nullptr;

  std::vector<std::string> CallStrings() const {
    std::vector<std::string> out;
    for (const ControlCall& call : calls) out.push_back(call.ToString());
    return out;
  }

 private:
  static RecordingControls*& Current() {
    static RecordingControls* current = nullptr;
    return current;
  }
  static std::unique_ptr<IControlObject> Create(REFCLSID clsid) {
    RecordingControls* self = Current();
    auto control = std::make_unique<RecordingControl>(
        clsid == CTTAutomate::clsid ? "automate" : "receiver", &self->calls);
    (clsid == CTTAutomate::clsid ? self->automate : self->receiver) = control.get();
    return control;
  }
  void Attach();
  void Detach();
};

extern InvisibleDialog controlHost;

inline void RecordingControls::Attach() {
  Current() = this;
  controlHost.DestroyWindow();
  SetControlCreatorForTesting(&RecordingControls::Create);
  controlHost.Create(IDD_INVISIBLE_DIALOG, nullptr);
  SetControlCreatorForTesting(nullptr);
}

inline void RecordingControls::Detach() {
  controlHost.DestroyWindow();
  Current() = nullptr;
}
