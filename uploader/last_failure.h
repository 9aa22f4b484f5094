// flowpost's last failure as a metric, flowpost_last_failure_timestamp_seconds{reason="..."}: when
// it happened and the line that said so, so that flowstat and a dashboard show what went wrong
// last without the log. One series at most, replaced by each failure.
#pragma once

#include <string>

namespace uploader {

// Keeps `what` (a failure line without "flowpost: ") as the last failure, at `when` (seconds since
// the epoch); registers the family in metrics::Registry::global() on first use. Thread-safe.
void record_last_failure(const std::string& what, double when);

// The family's text, as /metrics serves it ("" before any failure).
std::string last_failure_text();

}  // namespace uploader
