// Console lines from any thread.
#pragma once

#include <ostream>
#include <string>

// Writes line and a line end to stream in one write and flushes it, so that the lines of two
// threads never mix.
void Say(std::ostream& stream, const std::string& line);

// The same on standard output.
void Say(const std::string& line);
