#include "shell/MainLoop.h"

#include "base/FrameAccounting.h"
#include "base/PictureWatchdog.h"
#include "base/Console.h"
#include "base/RunLog.h"
#include "display/OperatorOverlays.h"
#include "input/Input.h"
#include "platform/GlutPump.h"
#include "record/CaptureRecord.h"
#include "scanner/Scanner.h"
#include "server/FrameServing.h"
#include "sources/SourceDevice.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <chrono>

namespace {

// The watchdog hears of every new frame the display is about to show; its record (the picture
// live again) goes to the console and the run log.
struct WatchdogListener : FrameListener {
  void FrameShowing(std::chrono::steady_clock::time_point now) override {
    const std::string record = pictureWatchdog.FrameDrawn(now, std::chrono::system_clock::now());
    if (!record.empty()) runLog->WriteLine(true, "%s", record.c_str());
  }
};

// Looks at the picture: a record when it has just gone stale, and a redisplay while it is
// stale (the banner appears, or its "ago" moves on).
void AdvanceWatchdog(std::chrono::steady_clock::time_point now) {
  SourceLink link = SourceLink::kProducing;
  GetSourceLink(&link);
  const std::string record = pictureWatchdog.Check(now, link);
  if (!record.empty()) runLog->WriteLine(true, "%s", record.c_str());
  if (pictureWatchdog.Stale()) glutPostRedisplay();
}

CaptureRecord* captureRecord = nullptr;  // lives until the exit

}  // namespace

void RegisterFrameListeners() {
  static WatchdogListener watchdog;
  AddFrameListener(&frameAccounting);
  AddFrameListener(&watchdog);
  AddFrameListener(FrameServingListener());
  // What a frame source announces (a new image size, a stall, a reconnect) is also kept in the
  // run log, when it happens.
  SetSourceRecordWriter([](const std::string& record) { runLog->WriteRecord(record); });
  // Capture spans as DICOM beside the TIFFs, and to the PACS when one is set.
  captureRecord = new CaptureRecord(runLog->m_FolderName, [](const std::string& record, bool console) {
    runLog->WriteRecord(record);
    if (console) Say(record);
  });
  captureRecord->Start();
  AddFrameListener(captureRecord);
}

void StopCaptureRecord() {
  if (captureRecord) captureRecord->Stop();
}

void SetupMainLoop() {
  glutIdleFunc(OnIdle);
  glutKeyboardFunc(OnKeyboard);
  glutSpecialFunc(OnSpecialKey);
  glutMouseFunc(OnMouse);
}

namespace {

// One redisplay per frame the frame event announced.
bool PostNewFrame() {
  if (!controlHost.m_NewFrame) return false;
  glutPostRedisplay();
  controlHost.m_NewFrame = false;
  return true;
}

}  // namespace

// GLUT calls this whenever it has no other work: it retrieves the queued messages (the frame
// event among them), and without a new frame the thread sleeps here until a message or a
// window-system event comes, rather than spinning. The overlays' timer (with the stale-picture
// watchdog's) is the wait's end: while frames flow it lies beyond the next frame, so it never
// wakes the loop. A frame that comes during the wait is posted at once: the next pass of the
// GLUT loop draws it.
void OnIdle() {
  PumpWaitingMessages();
  if (PostNewFrame()) return;
  const auto now = std::chrono::steady_clock::now();
  const auto due = NextOverlayCheck();
  const auto serveDue = NextServingCheck();
  if (now >= due) {
    AdvanceWatchdog(now);
    CheckOperatorOverlays(now);
    CheckServing(now);  // the stream's state follows the watchdog's
  } else if (now >= serveDue) {
    CheckServing(now);
  } else {
    WaitWhileIdle(std::min(due, serveDue));
    PostNewFrame();
  }
}
