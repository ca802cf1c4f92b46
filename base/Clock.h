// The run log's clock: the acquisition site's wall-clock time (UTC moved by
// QUILLON_CLOCK_OFFSET_HOURS), as frames and records carry it.
#pragma once

#include <chrono>
#include <string>

// "hh:mm:ss.mmm" of a moment in the run log's clock.
std::string AcquisitionTimeText(std::chrono::system_clock::time_point moment);
