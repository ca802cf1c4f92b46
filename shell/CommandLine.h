// The viewer's own command-line options, --help and --version; every other argument goes on
// unchanged to GLUT (-display, -geometry, ...).
#pragma once

#include <ostream>
#include <string>

// "Quillon <version>".
const char* VersionText();
// True when the arguments ask for --help or --version: the answer is written to out and the
// viewer ends with exit code 0 before it starts the scanner or opens a window.
bool AnswerCommandLine(int argc, char** argv, std::ostream& out);
// The console line for a viewer that cannot open its display; display is DISPLAY's value
// (null when unset).
std::string NoDisplayLine(const char* display);
