// The viewer's wiring and its loop: the frame path's listeners (the accounting, the stale-picture
// watchdog, the server) registered once, and the GLUT idle and input callbacks.
#pragma once

// Registers the listeners of the frame path and the sources' record writer; once, in main,
// after the run log exists and before the scanner starts.
void RegisterFrameListeners();
// Closes the captures' last DICOM instance and stops the PACS queue (the exit, after capture).
void StopCaptureRecord();
// Registers the idle, keyboard and mouse callbacks; once, after the window exists.
void SetupMainLoop();
// GLUT's idle callback: posts one redisplay per frame the frame event announced; otherwise
// advances the watchdog and the overlays when due, or sleeps until then.
void OnIdle();
