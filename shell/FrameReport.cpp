// The viewer's reports of its frame accounting.
// every QUILLON_STATS_SECONDS.
#include "platform/GlutPump.h"
#include "platform/Settings.h"
#include "server/FrameServing.h"
#include "shell/FrameReport.h"
#include "base/RunLog.h"
#include "sources/SourceDevice.h"

#include <GL/freeglut.h>

namespace {

// Kept between calls so that OnStatsTimer can re-arm itself with the same interval.
int statsSeconds = 0;

void OnStatsTimer(int) {
  ReportFrameAccounting();
  StartGlutTimer(static_cast<unsigned int>(statsSeconds) * 1000u, OnStatsTimer, 0);
}

}  // namespace

// Both texts go out in one WriteLine call with no separator between them, so ServedCountsText must
// bring its own.
void ReportFrameAccounting() {
  runLog->WriteLine(true, "%s%s", frameAccounting.Line(CurrentSourceCounts()).c_str(), ServedCountsText().c_str());
}

void StartPeriodicFrameReport() {
  statsSeconds = static_cast<int>(GetSettingNumber("QUILLON_STATS_SECONDS"));
  // Seconds become milliseconds here; a setting of 5 arms 5000.
  if (statsSeconds > 0) StartGlutTimer(static_cast<unsigned int>(statsSeconds) * 1000u, OnStatsTimer, 0);
}
