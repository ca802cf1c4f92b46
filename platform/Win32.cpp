// Linux forms of the Win32 stand-ins: the UTC clock, mkdir, and the message queue.
#include "platform/Win32.h"
#include "platform/MessagePump.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>


// Backs the viewer's clock, folder, command-line and message calls with POSIX calls and the queue
// of MessagePump.h. Posted messages and the quit request both go through QueueThreadMessage, and
// CallGetMessageHooks shows a retrieved message to the hooks that SetWindowsHookExA registered.
// The hook list has no lock of its own, so hooks must be installed, removed and run on one thread.
void GetSystemTime(SYSTEMTIME* systemTime) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  systemTime->wYear = static_cast<WORD>(utc.tm_year + 1900);
  systemTime->wMonth = static_cast<WORD>(utc.tm_mon + 1);
  systemTime->wDayOfWeek = static_cast<WORD>(utc.tm_wday);
  systemTime->wDay = static_cast<WORD>(utc.tm_mday);
  systemTime->wHour = static_cast<WORD>(utc.tm_hour);
  systemTime->wMinute = static_cast<WORD>(utc.tm_min);
  systemTime->wSecond = static_cast<WORD>(utc.tm_sec);
  systemTime->wMilliseconds = static_cast<WORD>(now.tv_nsec / 1000000);
}

BOOL CreateDirectoryA(LPCSTR path, void*) {
  return mkdir(path, 0777) == 0 ? TRUE : FALSE;
}

HINSTANCE GetModuleHandleA(LPCSTR) {
  static char module;
  return &module;
}

LPSTR GetCommandLineA() {
  // Built once, on the first call. The kernel ends each argument with a zero byte, so
  // "viewer\0-x\0" becomes "viewer -x".
  static std::string commandLine = [] {
    std::string text;
    FILE* file = fopen("/proc/self/cmdline", "rb");
    if (file) {
      int c;
      while ((c = fgetc(file)) != EOF) text += c == 0 ? ' ' : static_cast<char>(c);
      fclose(file);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }();
  return &commandLine[0];
}

DWORD GetCurrentThreadId() {
  return MainThreadId();
}

struct HookRecord {
  int idHook;
  HOOKPROC proc;
};

static std::vector<HookRecord*>& Hooks() {
  static std::vector<HookRecord*> hooks;
  return hooks;
}

HHOOK SetWindowsHookExA(int idHook, HOOKPROC hookProc, HINSTANCE, DWORD) {
  if (idHook != WH_GETMESSAGE || !hookProc) return nullptr;
  HookRecord* record = new HookRecord{idHook, hookProc};
  Hooks().push_back(record);
  return record;
}

// The handle is looked up by address before it is used, so null or an already removed hook gives
// FALSE.
BOOL UnhookWindowsHookEx(HHOOK hook) {
  auto& hooks = Hooks();
  auto found = std::find(hooks.begin(), hooks.end(), hook);
  if (found == hooks.end()) return FALSE;
  hooks.erase(found);
  delete hook;
  return TRUE;
}

// CallGetMessageHooks walks the whole chain itself; passing the message on here would run hooks
// twice.
LRESULT CallNextHookEx(HHOOK, int, WPARAM, LPARAM) {
  return 0;
}

// Runs the installed WH_GETMESSAGE hooks on one retrieved message, newest first, as Windows does.
void CallGetMessageHooks(MSG* message) {
  // Iterates over a copy: a hook installed by a running hook first sees the next message.
  std::vector<HookRecord*> hooks = Hooks();
  for (auto it = hooks.rbegin(); it != hooks.rend(); ++it)
    (*it)->proc(HC_ACTION, PM_REMOVE, reinterpret_cast<LPARAM>(message));
}

BOOL PostThreadMessageA(DWORD, UINT message, WPARAM wParam, LPARAM lParam) {
  QueueThreadMessage(MSG{nullptr, message, wParam, lParam});
  return TRUE;
}

void PostQuitMessage(int exitCode) {
  QueueThreadMessage(MSG{nullptr, WM_QUIT, exitCode, 0});
}
