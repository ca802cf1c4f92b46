/*
 * Counts a run's frames and sorts their arrival-to-swap delays into a fixed histogram. Taking a
 * frame queues its arrival; the next swap turns the queued arrivals into samples and empties the
 * queue. Snapshot reads the percentiles back from the bins, and Line puts them into words.
 */
#include "base/FrameAccounting.h"

#include <cstdio>

FrameAccounting frameAccounting;

namespace {

// The histogram's steps, in microseconds: each tier covers [start, end) in steps of width.
struct Tier {
  long long start, end, width;
};
// Each start is the previous end, and each count in kTierBins is (end - start) / width, e.g.
// (10000000 - 1000000) / 1000 = 9000. Change these tables and kBins together, or BinOf and
// BinStart disagree.
const Tier kTiers[] = {{0, 1000000, 100}, {1000000, 10000000, 1000}, {10000000, 100000000, 100000}};
const size_t kTierBins[] = {10000, 9000, 900};
const size_t kBins = 10000 + 9000 + 900 + 1;  // and one for 100 s and more

size_t BinOf(long long microseconds) {
  if (microseconds < 0) microseconds = 0;
  size_t first = 0;
  for (size_t t = 0; t < 3; ++t) {
    // 1234567 us falls in the second tier: 10000 + 234567 / 1000 = bin 10234, which BinStart turns
    // back into 1234 ms.
    if (microseconds < kTiers[t].end) return first + static_cast<size_t>((microseconds - kTiers[t].start) / kTiers[t].width);
    first += kTierBins[t];
  }
  return kBins - 1;
}

// The lower edge of a bin, ms.
double BinStart(size_t bin) {
  for (size_t t = 0; t < 3; ++t) {
    if (bin < kTierBins[t]) return (kTiers[t].start + static_cast<long long>(bin) * kTiers[t].width) / 1000.0;
    bin -= kTierBins[t];
  }
  // The last bin has no upper end, so a percentile that lands there reads 100000 ms however long
  // the delay was.
  return kTiers[2].end / 1000.0;
}

// The step holding the sample of rank ceil(fraction * n) (nearest rank).
double NearestRank(const std::vector<std::uint32_t>& bins, long samples, double fraction) {
  // The cast cuts the fraction off and the next line rounds up: 0.95 of 30 samples is 28.5, so
  // rank 29.
  long rank = static_cast<long>(fraction * samples);
  if (rank < fraction * samples) ++rank;
  if (rank < 1) rank = 1;
  long seen = 0;
  for (size_t bin = 0; bin < bins.size(); ++bin) {
    seen += bins[bin];
    if (seen >= rank) return BinStart(bin);
  }
  return BinStart(bins.size() - 1);
}

}  // namespace

FrameAccounting::FrameAccounting() : m_LatencyBins(kBins, 0) {}

void FrameAccounting::BufferSwapped(Clock::time_point swap) {
  // A swap that only redraws the old picture counts nothing.
  if (!m_FrameWaiting) return;
  m_FrameWaiting = false;
  ++m_Drawn;
  // Two frames taken before one swap add two samples but one drawn frame, so the samples follow
  // m_Taken rather than m_Drawn.
  for (const Clock::time_point arrival : m_Arrivals) {
    const long long microseconds = std::chrono::duration_cast<std::chrono::microseconds>(swap - arrival).count();
    ++m_LatencyBins[BinOf(microseconds)];
    ++m_LatencySamples;
  }
  m_Arrivals.clear();
}

FrameAccounting::Totals FrameAccounting::Snapshot() const {
  Totals totals;
  totals.delivered = m_Delivered;
  totals.taken = m_Taken;
  totals.drawn = m_Drawn;
  totals.captured = m_Captured.load(std::memory_order_relaxed);
  totals.captureFailed = m_CaptureFailed.load(std::memory_order_relaxed);
  // Without samples both percentiles keep their -1, which Line tests to say that no frame was
  // drawn.
  if (m_LatencySamples > 0) {
    totals.latencyMedian = NearestRank(m_LatencyBins, m_LatencySamples, 0.5);
    totals.latency95 = NearestRank(m_LatencyBins, m_LatencySamples, 0.95);
  }
  return totals;
}

std::string FrameAccounting::Line(const SourceFrameCounts& source) const {
  const Totals totals = Snapshot();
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
