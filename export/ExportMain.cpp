// quillon_export: a run folder's captures as one sequence file.
#include "export/DicomExport.h"
#include "export/SequenceExport.h"
#include "platform/ItkThreads.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

// Goes to standard output when asked for with --help, and to standard error after a mistake in the
// arguments.
const char kUsage[] =
    "usage: quillon_export <run folder> <output file> [--first N] [--last M]\n"
    "       quillon_export --dicom <run folder>\n"
    "\n"
    "Writes the folder's captured frames <n>.tif (numbers N to M, all by default) as one sequence\n"
    "file, by the output's extension:\n"
    "  .seq.nrrd  3D Slicer's volume sequence (with the Seq_Frame keys PLUS reads)\n"
    "  .mha       PLUS's sequence metafile\n"
    "Each frame's time comes from its \"writing ... acquired at ...\" record in the folder's log.txt,\n"
    "in seconds from the first exported frame; frames without a record are named and their times\n"
    "interpolated. A folder mixing gray and colour captures is exported in RGB.\n"
    "The frames' spacing (mm per pixel of the captured picture, from the folder's capture records)\n"
    "goes into ElementSpacing (.mha) or space directions (.seq.nrrd); when the records give none it\n"
    "is unknown, said so, and written as 1. How gray frames were stored goes into the header field\n"
    "CaptureGray (.mha) or \"capture gray\" (.seq.nrrd): stretch (each frame stretched to 0..255, the\n"
    "default) or keep (the picture's gray values, QUILLON_CAPTURE_GRAY=keep), as the log record at\n"
    "capture start says; captures whose log does not say were stretched.\n"
    "The output is written under a temporary name beside it (<output>.partial-XXXXXX), removed when\n"
    "the export fails or is ended by SIGINT, SIGTERM or SIGHUP; one that a killed export left is\n"
    "removed, and named, by the next export of the same output. No run folder or log is made.\n"
    "\n"
    "--dicom writes the folder's captures into it as the viewer writes them while capturing: each\n"
    "capture span (from its log record \"capture: gray frames ...\") a series of Ultrasound (Multi-frame)\n"
    "Image instances <first>-<last>.dcm of a new study, the patient from QUILLON_PATIENT_ID,\n"
    "QUILLON_PATIENT_NAME, QUILLON_PATIENT_BIRTH_DATE and QUILLON_ACCESSION, each file's path said.\n";

// Takes a whole decimal number of 0 or more. "12x" stops at the 'x' and is refused, as are "" and
// "-3"; value is then left untouched, so a caller's default survives.
bool ParseNumber(const char* text, long* value) {
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  if (!*text || *end || parsed < 0) return false;
  *value = parsed;
  return true;
}

}  // namespace

// Reads the arguments left to right and hands over to one of the two exports. The exit code is 2
// for wrong usage, otherwise what the export returns: 0 on success, 1 on failure.
int main(int argc, char** argv) {
  UseItkPlatformThreads();
  // Installed before ExportCaptures makes its temporary file, so that an ending signal during the
  // export finds the handler in place.
  RemoveExportTemporaryOnSignals();
  ExportRequest request;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!strcmp(argument, "--help") || !strcmp(argument, "-h")) {
      std::cout << kUsage;
      return 0;
    }
    if (!strcmp(argument, "--dicom")) {
      // The folder must be the last argument: with --dicom at 1, argc has to be 3. A missing
      // folder and an extra argument both fail this test.
      if (i + 2 != argc) {
        std::cerr << "quillon_export: --dicom takes one run folder\n\n" << kUsage;
        return 2;
      }
      return ExportDicom(argv[i + 1], std::cout, std::cerr);
    }
    if (!strcmp(argument, "--first") || !strcmp(argument, "--last")) {
      // The two names first differ at index 2, after the dashes: 'f' or 'l'.
      long* target = argument[2] == 'f' ? &request.first : &request.last;
      // The bound is tested first, so argv is not advanced past its end when the number is
      // missing. The increment also consumes the number, which the loop then does not take for a
      // positional argument.
      if (i + 1 >= argc || !ParseNumber(argv[++i], target)) {
        std::cerr << "quillon_export: " << argument << " needs a frame number\n\n" << kUsage;
        return 2;
      }
    } else if (argument[0] == '-' && argument[1] != '\0') {
      // A lone "-" does not come here; it is taken as a folder or output name.
      std::cerr << "quillon_export: unknown option " << argument << "\n\n" << kUsage;
      return 2;
    } else if (positional == 0) {
      // Positional arguments are counted apart from the options, so --first and --last may stand
      // before, between or after them.
      request.folder = argument;
      ++positional;
    } else if (positional == 1) {
      request.output = argument;
      ++positional;
    } else {
      std::cerr << "quillon_export: too many arguments\n\n" << kUsage;
      return 2;
    }
  }
  // Reached with 0 or 1 names given; a third was already refused in the loop.
  if (positional != 2) {
    std::cerr << kUsage;
    return 2;
  }
  // A negative bound means that it was not given, so the order matters only when both are set.
  // Equal bounds are allowed and ask for a single frame number.
  if (request.first >= 0 && request.last >= 0 && request.first > request.last) {
    std::cerr << "quillon_export: --first " << request.first << " is after --last " << request.last << "\n";
    return 2;
  }
  // Progress is shown only when standard error is a terminal, because the counter rewrites its
  // line with '\r', which would clutter a redirected log.
  return ExportCaptures(request, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
