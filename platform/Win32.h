// Stand-ins for the few Win32 types and calls the viewer uses: UTC system time, folders,
// the module and command line, and the thread message queue with its WH_GETMESSAGE hooks.
#pragma once

#include <cstdint>

typedef int BOOL;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef unsigned int UINT;
typedef intptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef void* HINSTANCE;
typedef void* HWND;
typedef char* LPSTR;
typedef const char* LPCSTR;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

#define SW_HIDE 0

// UTC calendar time with milliseconds; fields as Windows fills them.
struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};

void GetSystemTime(SYSTEMTIME* systemTime);

// Creates one folder level; fails (FALSE) when it exists or cannot be made.
BOOL CreateDirectoryA(LPCSTR path, void* securityAttributes);

HINSTANCE GetModuleHandleA(LPCSTR moduleName);
LPSTR GetCommandLineA();
DWORD GetCurrentThreadId();

// The thread message queue.
struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

#define WM_QUIT 0x0012
#define WM_USER 0x0400
#define WH_GETMESSAGE 3
#define HC_ACTION 0
#define PM_REMOVE 0x0001

typedef struct HookRecord* HHOOK;
typedef LRESULT (*HOOKPROC)(int code, WPARAM wParam, LPARAM lParam);

HHOOK SetWindowsHookExA(int idHook, HOOKPROC hookProc, HINSTANCE module, DWORD threadId);
BOOL UnhookWindowsHookEx(HHOOK hook);
LRESULT CallNextHookEx(HHOOK hook, int code, WPARAM wParam, LPARAM lParam);

// Safe from any thread: queues a message for the main thread's message loop.
BOOL PostThreadMessageA(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// The bitmap information header of a device-independent bitmap (40 bytes).
#pragma pack(push, 2)
struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;  // either sign: bottom-up or top-down rows
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};
#pragma pack(pop)
static_assert(sizeof(BITMAPINFOHEADER) == 40, "bitmap header is 40 bytes");

struct RGBQUAD {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
};
