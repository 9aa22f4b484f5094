// flowpost's figures in the process's metrics registry, counted where they happen, and the stats
// line built from them. The same figures are served at /metrics when that is switched on.
#pragma once

#include <string>

#include "metrics/registry.h"

namespace uploader {

// The references are series of metrics::Registry::global(), which lives until the process ends.
struct UploaderMetrics {
  metrics::Counter& accepted;         // a 2xx answer; the export was deleted
  metrics::Counter& rejected;         // any other answer; the export stays for the next pass
  metrics::Counter& failed;           // no answer (or no JSON form, or a failed delete)
  metrics::Gauge& backlog;            // exports waiting in the store, at the start of the last pass
  metrics::Gauge& oldest_receipt;     // receipt time of the oldest of them (0: none)
  metrics::Gauge& in_flight;          // requests in flight now
  metrics::Counter& set_aside;        // exports set aside after too many rejections
  metrics::Gauge& set_aside_stored;   // exports set aside and still stored, at the last pass
  metrics::Gauge& waiting;            // exports waiting after a rejection
  metrics::Gauge& concurrency_limit;  // the most requests in flight now
  metrics::Gauge& rtt_baseline;       // the adaptive limit's round-trip baseline, in seconds
  metrics::Counter& concurrency_cuts;  // cuts of the adaptive limit
};

// Registered in metrics::Registry::global() on first use, with the backlog's age, which is
// computed whenever it is read.
const UploaderMetrics& uploader_metrics();

// "flowpost stats: ..." with every figure since start; written to standard error every
// "StatsSeconds".
std::string uploader_stats_line(const metrics::Registry& registry = metrics::Registry::global());

}  // namespace uploader
