// flowtap's figures in the process's metrics registry, counted where they happen, and the stats
// line built from them. The same figures are served at /metrics when that is switched on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "collector/sequence_tracker.h"
#include "metrics/registry.h"

namespace collector {

// Why a datagram was dropped.
enum class DropCause {
  kKernel,
  kInputFull,
  kParkedFull,
  kTooOld,
  kUnsupportedVersion,
  kMalformed,
  kNotAllowed,
  kOversized
};
// kOversized is the last cause.
inline constexpr std::size_t kDropCauses = static_cast<std::size_t>(DropCause::kOversized) + 1;

// The references are series of metrics::Registry::global(), which lives until the process ends.
struct CollectorMetrics {
  metrics::Counter& datagrams_received;
  metrics::Counter& exports_stored;
  metrics::Counter& flows_stored;
  metrics::Gauge& parked;
  metrics::Gauge& input_queue;
  metrics::Gauge& output_queue;
  metrics::Gauge& exporters;  // streams (exporter, source, version) being followed
  // Elements without a column left out of a stored flow's extra fields: past their cap.
  metrics::Counter& elements_over_cap;
  // By cause: found once, for the intake thread counts a drop for every datagram of a flood
  // without a lookup in the registry (and its lock) each time.
  std::array<metrics::Counter*, kDropCauses> drops;

  metrics::Counter& dropped(DropCause cause) const { return *drops[static_cast<int>(cause)]; }
  // Counts a drop in the total and in the exporter's figures (exporter_figures.h).
  void dropped(DropCause cause, const std::string& exporter, std::uint64_t count = 1) const;
  // Adds what the sequence numbers of one datagram said to the exporter's counters.
  void sequence(const SequenceKey& key, const SequenceSeen& seen) const;
};

// Registered in metrics::Registry::global() on first use.
const CollectorMetrics& collector_metrics();

// "Stats: ..." with every figure since start; the line flowtap writes every --stats-seconds.
std::string collector_stats_line(const metrics::Registry& registry = metrics::Registry::global());

}  // namespace collector
