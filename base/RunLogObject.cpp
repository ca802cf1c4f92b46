// The viewer's run log, apart from the class so that a tool that only names run folders links
// no run log of its own.
#include "base/RunLog.h"

RunLog* runLog = nullptr;
