#include "shell/CommandLine.h"
#include "platform/Settings.h"

#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "Usage: quillon [--help] [--version] [GLUT options: -display <X display>, -geometry <WxH+X+Y>, ...]\n"
    "Real-time ultrasound viewer with a calibrated full-screen display. It drives the scanner chosen\n"
    "by QUILLON_SCANNER, shows its frames full-screen and logs every key, click and capture.\n"
    "\n"
    "Keys:\n"
    "  d                      switch the scanner between B-mode and Color Doppler\n"
    "  D                      find vessels (in Color Doppler) and mark the largest\n"
    "  p / q                  contrast up / down by 10 %\n"
    "  Left / Right           gain of the current focus zone down / up\n"
    "  Up / Down              focus one zone shallower / deeper\n"
    "  o                      capture every frame to the run folder on / off\n"
    "  b, c                   border frame, reference pixels on / off\n"
    "  mouse press            place the vessel mark, or remove it when pressed on it\n"
    "  C, Enter, arrows, Esc  calibrate: place the three targets, align the picture with each\n"
    "  m, arrows, Enter       measure a displacement\n"
    "  z                      arrow step 0.01 / 0.001 (display units)\n"
    "  R, w                   reset the calibration to identity, save it\n"
    "  space, a, f, u         scanner commands\n"
    "  End                    quit (exit code 1); SIGINT, SIGTERM and SIGHUP end it cleanly\n";

const char kFiles[] =
    "Files:\n"
    "  read from the working folder: QLAffineTransform.txt (calibration), coloredPixels0.txt ...\n"
    "    coloredPixels5.txt (reference pixels per focus zone)\n"
    "  written to the working folder: QLAffineTransform.txt (the w key), CalibrationLog/coordinates.log\n"
    "    and CalibrationLog/transforms.log (when the folder exists), binaryThreshold.tif,\n"
    "    binaryMorphology.tif, markedVessels.tif (vessel detection)\n"
    "  in the run folder <QUILLON_RUN_ROOT>MMDDYY-hh: log.txt (appended), <n>.tif (captured frames),\n"
    "    outputImageCount.txt (the next frame number, read at start and written back)\n";

bool Asks(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

}  // namespace

const char* VersionText() {
  return "Quillon " QUILLON_VERSION;
}

bool AnswerCommandLine(int argc, char** argv, std::ostream& out) {
  if (Asks(argc, argv, "--help") || Asks(argc, argv, "-h")) {
    out << kUsage << "\nSettings (environment variables), default and accepted values:\n";
    for (const SettingDescription& setting : AllSettings()) {
      const std::string accepted = setting.number
                                       ? std::to_string(setting.lowest) + " to " + std::to_string(setting.highest)
                                       : setting.accepted;
      out << "  " << setting.name << " (default " << (*setting.defaultText ? setting.defaultText : "unset") << "; "
          << accepted << "): " << setting.meaning << "\n";
    }
    out << "\n" << kFiles << "\n" << VersionText() << std::endl;
    return true;
  }
  if (Asks(argc, argv, "--version")) {
    out << VersionText() << std::endl;
    return true;
  }
  return false;
}

std::string NoDisplayLine(const char* display) {
  const std::string which = display && *display ? "DISPLAY=" + std::string(display) + " cannot be opened"
                                                 : std::string("DISPLAY is not set");
  return "No display: " + which +
         "; without a screen, run the viewer with scripts/run-viewer.sh, which starts a virtual one";
}
