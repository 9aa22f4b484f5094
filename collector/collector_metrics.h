// flowtap's figures in the process's metrics registry, counted where they happen, and the stats
// line built from them. The same figures are served at /metrics when that is switched on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "metrics/registry.h"
#include "process/processor_counts.h"

namespace collector {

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
};

// Registered in metrics::Registry::global() on first use.
const CollectorMetrics& collector_metrics();

// What the intake and the processor count, into collector_metrics() and exporter_figures(): a
// drop in the total and, where the datagram's exporter is known, in the exporter's figures; what
// the sequence numbers said in the exporter's counters.
ProcessorCounts& collector_counts();

// "Stats: ..." with every figure since start; the line flowtap writes every --stats-seconds.
std::string collector_stats_line(const metrics::Registry& registry = metrics::Registry::global());
// Writes that line at info (with `connections`, the part about the IPFIX connections over TCP,
// connection_metrics.h) and, at debug, a line per exporter (exporter_figures.h).
void write_stats(bool connections = false);

}  // namespace collector
