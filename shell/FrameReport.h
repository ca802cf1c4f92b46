// The viewer's reports of its frame accounting: on the console and in the run log, at exit and
// every QUILLON_STATS_SECONDS.
#pragma once

#include "base/FrameAccounting.h"

// Writes the accounting line to the console and the run log.
void ReportFrameAccounting();
// With QUILLON_STATS_SECONDS = N > 0, reports every N seconds from the GLUT loop.
void StartPeriodicFrameReport();
