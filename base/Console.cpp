/*
 * Joins the line and its end before streaming, so one insertion carries both.
 */
#include "base/Console.h"

#include <iostream>

void Say(std::ostream& stream, const std::string& line) {
  stream << line + '\n' << std::flush;
}

void Say(const std::string& line) {
  Say(std::cout, line);
}
