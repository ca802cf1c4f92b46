/*
 * Turns frame counts and swap times into the one-line report. BufferSwapped records a latency for
 * each newly shown frame, Snapshot condenses the samples into a median and a 95th percentile, and
 * Line words them together with the source's counts. ReportFrameAccounting logs that line, on
 * request or from a GLUT timer that re-arms itself.
 */
#include "shell/FrameAccounting.h"

#include "platform/Settings.h"
#include "shell/Globals.h"
#include "shell/RunLog.h"
#include "sources/SourceDevice.h"

#include <GL/freeglut.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

FrameAccounting frameAccounting;

namespace {

// The value at rank ceil(fraction * n) of the sorted samples.
double NearestRank(std::vector<float> samples, double fraction) {
  // Needs at least one sample. With 10 samples and 0.95 the rank is ceil(9.5) = 10, so index 9.
  // The vector is taken by value because nth_element reorders it.
  const size_t rank = static_cast<size_t>(std::ceil(fraction * samples.size()));
  const size_t index = rank == 0 ? 0 : rank - 1;
  std::nth_element(samples.begin(), samples.begin() + index, samples.end());
  return samples[index];
}

int statsSeconds = 0;

void OnStatsTimer(int) {
  ReportFrameAccounting();
  // A GLUT timer fires once, so each report must arm the next.
  glutTimerFunc(static_cast<unsigned int>(statsSeconds) * 1000u, OnStatsTimer, 0);
}

}  // namespace

void FrameAccounting::BufferSwapped(Clock::time_point swap) {
  // A swap that shows no new frame, such as a plain redraw, adds neither a drawn frame nor a
  // latency.
  if (!m_FrameWaiting) return;
  m_FrameWaiting = false;
  ++m_Drawn;
  m_LatencyMs.push_back(std::chrono::duration<float, std::milli>(swap - m_NewestArrival).count());
}

FrameAccounting::Totals FrameAccounting::Snapshot() const {
  Totals totals;
  totals.delivered = m_Delivered;
  totals.taken = m_Taken;
  totals.drawn = m_Drawn;
  // Relaxed loads keep each count whole but set no order between them, so the two may reflect
  // slightly different moments.
  totals.captured = m_Captured.load(std::memory_order_relaxed);
  totals.captureFailed = m_CaptureFailed.load(std::memory_order_relaxed);
  // NearestRank cannot take an empty vector; without samples the latencies keep their defaults,
  // which Line tests by sign.
  if (!m_LatencyMs.empty()) {
    totals.latencyMedian = NearestRank(m_LatencyMs, 0.5);
    totals.latency95 = NearestRank(m_LatencyMs, 0.95);
  }
  return totals;
}

std::string FrameAccounting::Line(const SourceFrameCounts& source) const {
  const Totals totals = Snapshot();
  // This text stands when the source gives no counts, so unknown is not mistaken for zero.
  char dropped[64] = "unknown dropped and unknown rejected";
  if (source.known) snprintf(dropped, sizeof dropped, "%ld dropped and %ld rejected", source.dropped, source.rejected);
  char latency[96] = "no frame drawn";
  if (totals.latencyMedian >= 0)
    snprintf(latency, sizeof latency, "%.1f ms median, %.1f ms 95th percentile", totals.latencyMedian,
             totals.latency95);
  char line[320];
  snprintf(line, sizeof line,
           "Frames: %ld delivered, %ld taken, %s by the source, %ld drawn, %ld captured, %ld captures "
           "failed; arrival to screen %s",
           totals.delivered, totals.taken, dropped, totals.drawn, totals.captured, totals.captureFailed, latency);
  return line;
}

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
  runLog->WriteLine(true, "%s", frameAccounting.Line(CurrentSourceCounts()).c_str());
}

void StartPeriodicFrameReport() {
  // Set before the timer is armed, because OnStatsTimer reads it for the next interval. Zero or
  // less leaves the periodic report off.
  statsSeconds = static_cast<int>(GetSettingNumber("QUILLON_STATS_SECONDS"));
  if (statsSeconds > 0) glutTimerFunc(static_cast<unsigned int>(statsSeconds) * 1000u, OnStatsTimer, 0);
}
