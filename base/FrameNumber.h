// The numbers of captured frame files: capture gives them, tools reading a run folder (the
// replay, the export) read them back.
#pragma once

#include <string>

// The number n of a captured frame's file name "<n>.tif" (decimal digits only, n up to
// INT_MAX), or -1.
long long FrameNumberOf(const std::string& name);
