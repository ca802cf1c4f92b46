/*
 * Answers the help and version options and words the message for a missing display.
 * AnswerCommandLine looks for its options and writes the reply to the stream it is given; its
 * return value tells the caller whether to stop. The help joins fixed text with the key table and
 * the setting descriptions, so a change in those tables shows up here without an edit.
 */
#include "shell/CommandLine.h"
#include "display/KeyTable.h"
#include "platform/Settings.h"

#include <cstring>
#include <string>

namespace {

const char kUsage[] =
    "Usage: quillon [--help] [--version] [GLUT options: -display <X display>, -geometry <WxH+X+Y>, ...]\n"
    "Real-time ultrasound viewer with a calibrated full-screen display. It drives the scanner chosen\n"
    "by QUILLON_SCANNER, shows its frames full-screen and logs every key, click and capture.\n"
    "\n"
    "Keys:\n";

// After the key table.
const char kSignals[] =
    "  SIGINT, SIGTERM and SIGHUP end the viewer cleanly (exit code 0)\n"
    "  a start that fails (an unknown scanner, a refused recording, no sender at start) ends with exit code 3\n";

const char kFiles[] =
    "Files:\n"
    "  read from the working folder: QLAffineTransform.txt (calibration), coloredPixels0.txt ...\n"
    "    coloredPixels5.txt (reference pixels per focus zone)\n"
    "  written to the working folder: QLAffineTransform.txt (the w key), CalibrationLog/coordinates.log\n"
    "    and CalibrationLog/transforms.log (when the folder exists), binaryThreshold.tif,\n"
    "    binaryMorphology.tif, markedVessels.tif (vessel detection)\n"
    "  in the run folder <QUILLON_RUN_ROOT>MMDDYY-hh: log.txt (appended), <n>.tif (captured frames),\n"
    "    outputImageCount.txt (the next frame number, read at start and written back)\n";

// Compares whole arguments from index 1, past the program name. Position does not matter, so a
// match counts even where it stands as another option's value.
bool Asks(int argc, char** argv, const char* option) {
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], option) == 0) return true;
  return false;
}

}  // namespace

const char* VersionText() {
  // The two literals are joined at compile time, so QUILLON_VERSION must be defined as a quoted
  // string.
  return "Quillon " QUILLON_VERSION;
}

bool AnswerCommandLine(int argc, char** argv, std::ostream& out) {
  // Help is tested first: given both options, only the help is printed, and it ends with the
  // version anyway.
  if (Asks(argc, argv, "--help") || Asks(argc, argv, "-h")) {
    out << kUsage << KeyTableText(2, 23, 76) << kSignals << "\nSettings (environment variables), default and accepted values:\n";
    for (const SettingDescription& setting : AllSettings()) {
      // A numeric setting shows its range, built from its limits; the others carry their own
      // wording.
      const std::string accepted = setting.number
                                       ? std::to_string(setting.lowest) + " to " + std::to_string(setting.highest)
                                       : setting.accepted;
      // An empty default prints as "unset". The pointer is dereferenced, so defaultText must not
      // be null.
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
  // An empty DISPLAY is reported like one that is not set.
  const std::string which = display && *display ? "DISPLAY=" + std::string(display) + " cannot be opened"
                                                 : std::string("DISPLAY is not set");
  return "No display: " + which +
         "; without a screen, run the viewer with scripts/run-viewer.sh, which starts a virtual one";
}
