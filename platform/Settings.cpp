/*
 * Answers each query for a setting from the environment, with kSettings supplying the default and,
 * for numbers, the accepted range. The getters first look the name up in that table, then read the
 * variable anew on each call; no value is cached, so a changed environment shows at the next read.
 * A number must pass ParseWholeNumber and then the range test, and a refused one goes to
 * ReportRejected before the default is returned. The record of values already reported is the one
 * changing state here, shared by all threads under a mutex. Text values are handed on unchecked.
 */
#include "platform/Settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <set>

namespace {

// A plain array, so that it is complete before any static object reads a setting (the run log
// reads the clock offset during static initialisation).
const SettingDescription kSettings[] = {
    {"QUILLON_SCANNER", "simulated", false, 0, 0, "a frame source name",
     "which frame source the scanner controls use"},
    {"QUILLON_REPLAY", "", false, 0, 0, "a recording", "the recording the replay source plays"},
    {"QUILLON_REPLAY_LOOP", "1", false, 0, 0, "0, or anything else",
     "0 stops the replay at the last frame (it stays on the screen); otherwise it starts again"},
    {"QUILLON_RUN_ROOT", "./", false, 0, 0, "a folder", "where the dated run folder MMDDYY-hh is made"},
    {"QUILLON_RUN_ROOT_FALLBACK", "/tmp/", false, 0, 0, "a folder",
     "used when log.txt cannot be opened under the first root"},
    {"QUILLON_CLOCK_OFFSET_HOURS", "-4", true, -24, 24, nullptr,
     "hours added to UTC for run folder names, time stamps and acquisition times"},
    {"QUILLON_FRAME_RATE", "30", true, 1, 1000, nullptr, "frames per second of the simulated scanner, and of a replayed recording that holds no times"},
    {"QUILLON_REPLAY_MAX_GAP", "5", true, 1, 3600, nullptr,
     "seconds: a longer gap between a recording's frame times plays as one frame period"},
    {"QUILLON_RECORDING_ANY_DATA_PATH", "0", true, 0, 1, nullptr,
     "1: a recording's data file may be any file its header names; 0: only one in the header's folder or below"},
    {"QUILLON_SIM_SEED", "1", true, 0, 4294967295LL, nullptr, "seed of the simulated scanner's random picture"},
    {"QUILLON_SIM_SCENE", "classic", false, 0, 0, "classic or random",
     "what the simulated scanner shows: the fixed classic scene, or a random one drawn from the seed"},
    {"QUILLON_IGTL_HOST", "127.0.0.1", false, 0, 0, "a host name or address",
     "OpenIGTLink source: host name or address of the image sender"},
    {"QUILLON_IGTL_PORT", "18944", true, 1, 65535, nullptr, "OpenIGTLink source: the sender's TCP port"},
    {"QUILLON_IGTL_DEVICE", "", false, 0, 0, "a device name",
     "OpenIGTLink source: show only IMAGE messages of this device name (empty: any)"},
    {"QUILLON_SPACING", "", false, 0, 0, "x,y in mm (e.g. 0.2,0.2)",
     "mm per pixel across and down of replayed recordings and OpenIGTLink images that give none "
     "(none, or exactly 1 x 1, counts as unknown); unset: unknown stays unknown"},
    {"QUILLON_CAPTURE_GRAY", "stretch", false, 0, 0, "stretch or keep",
     "how captured gray frames are stored: stretch, each frame's lowest value to 0 and highest to 255; keep, the "
     "picture's gray values unchanged (recorded brightness kept from frame to frame); a log record at capture start names it"},
    {"QUILLON_IGTL_TIMEOUT", "3", true, 1, 3600, nullptr,
     "OpenIGTLink source: seconds without a complete message after which the connection is dropped and tried again"},
    {"QUILLON_IGTL_QUERY", "0", true, 0, 1, nullptr,
     "OpenIGTLink source: 1 asks the sender for each image (GET_IMAGE on connecting and after each image), for senders "
     "that send only what they are asked"},
    {"QUILLON_IGTL_WINDOW", "", false, 0, 0, "min,max",
     "OpenIGTLink source: the values shown black and white of images wider than 8 bits or signed (empty: the first "
     "image's range)"},
    {"QUILLON_VIDEO", "", false, 0, 0, "a URL or a V4L2 device",
     "video source: the stream (udp://, rtp://, rtsp://, http://, a file) or capture device (/dev/videoN) it shows"},
    {"QUILLON_VIDEO_SIZE", "", false, 0, 0, "WxH",
     "video source: the frame size asked of a V4L2 capture device (empty: the device's own)"},
    {"QUILLON_VIDEO_FORMAT", "", false, 0, 0, "a pixel format name",
     "video source: the pixel format asked of a V4L2 capture device, e.g. yuyv422 or mjpeg (empty: the device's own)"},
    {"QUILLON_CROP", "", false, 0, 0, "x,y,w,h or region",
     "keep only this rectangle of each source frame before it is fitted to the display; region: a DICOM file's "
     "first two-dimensional ultrasound region (empty: whole frames)"},
    {"QUILLON_FLOW", "screen", false, 0, 0, "screen or off",
     "the flow front end for true-colour frames (a whole scanner screen): screen decides which pixels are Doppler "
     "flow before detection and tells artery from vein; off counts every coloured pixel"},
    {"QUILLON_FLOW_MARK", "largest", false, 0, 0, "largest, vein or artery",
     "with the flow front end on, which vessel the mark goes to"},
    {"QUILLON_STATS_SECONDS", "0", true, 0, 86400, nullptr,
     "seconds between frame accounting lines on the console and in the log (0: none)"},
    {"QUILLON_SIM_TRUTH", "", false, 0, 0, "a file",
     "file to which the simulated scanner appends one CSV line per frame (frame number, mode, then "
     "row, column and lumen radius of each vessel; a random scene adds its name, seed and kind)"},
    {"QUILLON_OVERLAY", "", false, 0, 0, "a comma-separated list of status, scale, keys",
     "overlays shown from the start: status (the status line, the i key), scale (the depth scale, the s key), "
     "keys (the key list, the h key)"},
    {"QUILLON_IGTL_SERVE_PORT", "0", true, 0, 65535, nullptr,
     "OpenIGTLink server: TCP port on which the viewer serves its frames, vessel mark and stream state (0: no server)"},
    {"QUILLON_IGTL_SERVE_HOST", "127.0.0.1", false, 0, 0, "a host name or address",
     "OpenIGTLink server: address to listen on (0.0.0.0: every interface, open to other machines)"},
    {"QUILLON_IGTL_SERVE_DEVICE", "Quillon", false, 0, 0, "a device name",
     "OpenIGTLink server: device name of the IMAGE and STATUS messages"},
    {"QUILLON_IGTL_SERVE_TIMEOUT", "5", true, 1, 3600, nullptr,
     "OpenIGTLink server: seconds a client may take nothing while messages wait before it is dropped"},
    {"QUILLON_DICOM_FRAMES", "0", true, 0, 100000, nullptr,
     "most frames per DICOM instance of a capture span (a longer span becomes several instances of one series); "
     "0: as many as fit in 256 MB"},
    {"QUILLON_DICOM_REPORT", "0", true, 0, 1, nullptr,
     "1: every vessel detection also becomes a DICOM report in the run folder when capture is off (with capture "
     "on it always does)"},
    {"QUILLON_PATIENT_ID", "", false, 0, 0, "up to 64 characters", "Patient ID of the captures' DICOM files; unset: empty"},
    {"QUILLON_PATIENT_NAME", "", false, 0, 0, "up to 64 characters, as Family^Given",
     "Patient's Name of the captures' DICOM files; unset: empty"},
    {"QUILLON_PATIENT_BIRTH_DATE", "", false, 0, 0, "YYYYMMDD", "Patient's Birth Date of the captures' DICOM files"},
    {"QUILLON_ACCESSION", "", false, 0, 0, "up to 16 characters", "Accession Number of the captures' DICOM files"},
    {"QUILLON_PACS", "", false, 0, 0, "AET@host:port",
     "the PACS that every closed DICOM instance is sent to with C-STORE (C-ECHO at start); unset: none"},
    {"QUILLON_AET", "QUILLON", false, 0, 0, "1 to 16 characters", "our AE title, the calling one, toward the PACS"},
};

// The whole text as a decimal number (an optional sign, then digits only), or false.
bool ParseWholeNumber(const char* text, long long* value) {
  // Without this test empty text would pass as 0: strtoll would convert nothing and leave end on
  // the terminating zero, which looks like a number read to its end.
  if (!*text) return false;
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an error left by an
  // earlier library call would make a good number fail.
  errno = 0;
  // The fixed base 10 reads "010" as 10, not as octal 8, and stops "0x10" at the x, which the next
  // test refuses.
  const long long parsed = std::strtoll(text, &end, 10);
  // errno catches numbers too large for long long; *end catches whatever follows the digits, so
  // "30fps" fails at the f and "2.5" at the point. Text without digits leaves end at its start and
  // fails there too. strtoll skips leading blanks silently, hence the separate look at the first
  // character: " 30" is refused.
  if (errno != 0 || *end != '\0' || *text == ' ' || *text == '\t' || *text == '\n') return false;
  *value = parsed;
  return true;
}

// Says a rejected value once: settings are read again and again (every time stamp reads the
// clock offset), and the frame source reads its own on another thread.
void ReportRejected(const SettingDescription& setting, const std::string& value) {
  static std::mutex reportedMutex;
  // Made at the first call and never deleted, so that a setting read while static objects are
  // being built or destroyed still finds the set.
  static std::set<std::string>* reported = new std::set<std::string>;  // lives until the end
  // Held until the function returns, so looking up and inserting are one step for all threads, and
  // two rejection lines cannot mix on the console.
  std::lock_guard<std::mutex> lock(reportedMutex);
  // insert tells in second whether the entry is new. The key joins name and value:
  // QUILLON_FRAME_RATE=0 and QUILLON_FRAME_RATE=2000 give one line each, while a repeated 0 gives
  // none.
  if (!reported->insert(std::string(setting.name) + "=" + value).second) return;
  std::cout << "Setting " << setting.name << "=" << value << " rejected: it takes a whole number from "
            << setting.lowest << " to " << setting.highest << "; " << setting.defaultText
            << " is used instead" << std::endl;
}

}  // namespace

SettingList AllSettings() {
  // The list only points into the static table, so it can be copied freely and stays valid for the
  // whole run. The count comes from the array's size and follows when a row is added.
  return SettingList{kSettings, sizeof kSettings / sizeof kSettings[0]};
}

const SettingDescription& FindSetting(const char* name) {
  // An exact, case-sensitive search from the top; the reference returned refers to the table row
  // itself, not to a copy.
  for (const SettingDescription& setting : kSettings)
    if (strcmp(name, setting.name) == 0) return setting;
  std::cerr << "Setting " << name << " is not listed among the settings" << std::endl;
  std::abort();
}

std::string GetSettingString(const char* name) {
  const SettingDescription& setting = FindSetting(name);
  const char* value = std::getenv(name);
  // An empty variable counts as unset, so a non-empty default cannot be blanked out: QUILLON_FLOW
  // set to nothing still gives "screen". The value is copied at once because getenv's pointer may
  // not survive a later change of the environment.
  return value && *value ? std::string(value) : std::string(setting.defaultText);
}

long long GetSettingNumber(const char* name) {
  const SettingDescription& setting = FindSetting(name);
  long long fallback = 0;
  // The default's parse result and range are not checked here, so a number row in the table needs
  // a default that is a whole number within its own limits; text that does not parse would leave
  // 0.
  ParseWholeNumber(setting.defaultText, &fallback);
  const char* value = std::getenv(name);
  if (!value || !*value) return fallback;
  long long parsed;
  // The order matters: parsed has no value until ParseWholeNumber succeeds, and the || keeps the
  // range tests from reading it before that. Both limits are accepted themselves:
  // QUILLON_IGTL_PORT takes 1 and 65535 but refuses 0 and 65536.
  if (!ParseWholeNumber(value, &parsed) || parsed < setting.lowest || parsed > setting.highest) {
    ReportRejected(setting, value);
    // A number out of range is replaced, not clamped to the nearer limit: QUILLON_FRAME_RATE=2000
    // gives 30, not 1000.
    return fallback;
  }
  return parsed;
}
