// The viewer's reports of its frame accounting: on the console and in the run log, at exit and
// every QUILLON_STATS_SECONDS.
#include "platform/Settings.h"
#include "server/FrameServing.h"
#include "shell/FrameAccounting.h"
#include "shell/Globals.h"
#include "shell/RunLog.h"
#include "sources/SourceDevice.h"

#include <GL/freeglut.h>

namespace {

int statsSeconds = 0;

void OnStatsTimer(int) {
  ReportFrameAccounting();
  glutTimerFunc(static_cast<unsigned int>(statsSeconds) * 1000u, OnStatsTimer, 0);
}

}  // namespace

SourceFrameCounts CurrentSourceCounts() {
  SourceFrameCounts counts;
  SourceCounts source;
  if (GetSourceCounts(&source)) {
    counts.known = true;
    counts.produced = source.produced;
    counts.dropped = source.dropped;
    counts.rejected = source.rejected;
  }
  return counts;
}

void ReportFrameAccounting() {
  runLog->WriteLine(true, "%s%s", frameAccounting.Line(CurrentSourceCounts()).c_str(), ServedCountsText().c_str());
}

void StartPeriodicFrameReport() {
  statsSeconds = static_cast<int>(GetSettingNumber("QUILLON_STATS_SECONDS"));
  if (statsSeconds > 0) glutTimerFunc(static_cast<unsigned int>(statsSeconds) * 1000u, OnStatsTimer, 0);
}
