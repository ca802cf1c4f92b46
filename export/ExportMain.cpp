// quillon_export: a run folder's captures as one sequence file.
#include "export/SequenceExport.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

const char kUsage[] =
    "usage: quillon_export <run folder> <output file> [--first N] [--last M]\n"
    "\n"
    "Writes the folder's captured frames <n>.tif (numbers N to M, all by default) as one sequence\n"
    "file, by the output's extension:\n"
    "  .seq.nrrd  3D Slicer's volume sequence (with the Seq_Frame keys PLUS reads)\n"
    "  .mha       PLUS's sequence metafile\n"
    "Each frame's time comes from its \"writing ... acquired at ...\" record in the folder's log.txt,\n"
    "in seconds from the first exported frame; frames without a record are named and their times\n"
    "interpolated. A folder mixing gray and colour captures is exported in RGB.\n";

bool ParseNumber(const char* text, long* value) {
  char* end = nullptr;
  const long parsed = strtol(text, &end, 10);
  if (!*text || *end || parsed < 0) return false;
  *value = parsed;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  ExportRequest request;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!strcmp(argument, "--help") || !strcmp(argument, "-h")) {
      std::cout << kUsage;
      return 0;
    }
    if (!strcmp(argument, "--first") || !strcmp(argument, "--last")) {
      long* target = argument[2] == 'f' ? &request.first : &request.last;
      if (i + 1 >= argc || !ParseNumber(argv[++i], target)) {
        std::cerr << "quillon_export: " << argument << " needs a frame number\n\n" << kUsage;
        return 2;
      }
    } else if (argument[0] == '-' && argument[1] != '\0') {
      std::cerr << "quillon_export: unknown option " << argument << "\n\n" << kUsage;
      return 2;
    } else if (positional == 0) {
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
  if (positional != 2) {
    std::cerr << kUsage;
    return 2;
  }
  if (request.first >= 0 && request.last >= 0 && request.first > request.last) {
    std::cerr << "quillon_export: --first " << request.first << " is after --last " << request.last << "\n";
    return 2;
  }
  return ExportCaptures(request, std::cout, std::cerr, isatty(STDERR_FILENO) != 0);
}
