// A run folder's captures: the numbered image files "<n>.tif" in number order and the times at
// which their frames were acquired, from the folder's log.txt records
// "writing <folder>/<n>.tif acquired at hh:mm:ss.mmm", with the spacing and gray storage the
// records before each name ("capture: 0.25 x 0.25 mm per pixel", "capture: gray frames ...").
#pragma once

#include "sources/replay/Recording.h"

#include <string>
#include <vector>

struct CapturedFrame {
  long number = 0;
  std::string path;
  bool recorded = false;  // log.txt holds its record; otherwise its time is interpolated
  // Seconds in the log's clock counted from 1 January 1970 (the record's date settles a
  // midnight between the record and the acquisition).
  double seconds = 0.0;
  std::string timeText;   // "hh:mm:ss.mmm": the recorded text, or the interpolated time
  // From the log records that open a capture and follow its spacing (FrameProcessor::
  // LogCaptureState), as they stood at the frame's record: mm per pixel across and down (0:
  // unknown), and how gray frames were stored: "stretch", "keep", or "" when the log does not say
  // (captures before these records were always stretched).
  double spacingX = 0.0;
  double spacingY = 0.0;
  std::string gray;
};

struct CaptureListing {
  std::vector<CapturedFrame> frames;
  long recordedFrames = 0;  // frames with a record
};

// Lists the captures of folder numbered first..last (-1: no bound). False with the reason when
// the folder cannot be read or holds none. Frames without a record get times interpolated
// between their recorded neighbours by number (extrapolated at the ends with the recorded
// frame period, or at framesPerSecond when fewer than two are recorded).
bool ListCaptures(const std::string& folder, long first, long last, double framesPerSecond, CaptureListing* listing,
                  std::string* reason);

// Reads one 8-bit gray or RGB image file (TIFF); false with the reason.
bool ReadImageFile(const std::string& path, RecordedImage* image, std::string* reason);

// A recording over a folder's captures.
std::unique_ptr<Recording> OpenFolderRecording(const std::string& folder, std::string* reason);

// "hh:mm:ss.mmm" of seconds counted from a midnight.
std::string TimeOfDayText(double seconds);

// The size and components (1 gray, 3 RGB) of an image file, without its pixels.
bool ReadImageFileInfo(const std::string& path, int* width, int* height, int* components, std::string* reason);
