/*
 * Registers the uploader's series in the global registry once and hands out references to them,
 * which other code updates. The stats line goes the other way: it looks the figures up by name in
 * the registry it is given, so the names used there must match those registered here. Two figures,
 * the dropped lines and the backlog's age, have no stored value and come from callbacks.
 */
#include "uploader/uploader_metrics.h"

#include <chrono>
#include <cstdio>

#include "common/console.h"

namespace uploader {
namespace {

using metrics::Registry;

constexpr const char* kExports = "flowpost_exports_total";
constexpr const char* kExportsHelp = "Exports posted, by outcome: accepted, rejected, failed.";

// Wall-clock seconds since the epoch, because the age is found by subtracting a receipt time; a
// steady clock has no such common origin.
double now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

UploaderMetrics make() {
  Registry& r = Registry::global();
  // The initialisers are matched to the fields of UploaderMetrics by position. Two swapped entries
  // of the same type would still compile and count under the wrong name.
  UploaderMetrics m{
      r.counter(kExports, kExportsHelp, {{"status", "accepted"}}),
      r.counter(kExports, kExportsHelp, {{"status", "rejected"}}),
      r.counter(kExports, kExportsHelp, {{"status", "failed"}}),
      r.gauge("flowpost_backlog_exports",
              "Exports waiting in the flow store at the start of the last pass."),
      r.gauge("flowpost_backlog_oldest_timestamp_seconds",
              "Receipt time of the oldest export waiting (0: none)."),
      r.gauge("flowpost_requests_in_flight", "Requests in flight now."),
      r.counter("flowpost_exports_set_aside_total",
                "Exports set aside in netflow_rejected after too many rejections."),
      r.gauge("flowpost_rejected_exports",
              "Exports set aside and still stored, at the start of the last pass."),
      r.gauge("flowpost_exports_waiting",
              "Exports waiting before their next try after a rejection."),
      r.gauge("flowpost_concurrency_limit", "The most requests in flight now."),
      r.gauge("flowpost_rtt_baseline_seconds",
              "Round-trip time the adaptive limit takes as normal (0: not measured yet)."),
      r.counter("flowpost_concurrency_cuts_total",
                "Cuts of the adaptive limit: 429 or 503, no answer, or round trips rising."),
  };
  r.gauge_callback("flowpost_output_lines_dropped",
                   "Lines not written since start: the output was closed or did not keep up.", {},
                   [] { return static_cast<double>(console::dropped_lines()); });
  // Bound to the registry's gauge rather than to `m`, a local that is gone once this function
  // returns, while the callback lives on in the registry.
  const metrics::Gauge& oldest = m.oldest_receipt;
  // A receipt time of 0 means nothing is waiting; without the test the age would come out as the
  // whole time since the epoch. With a receipt at 1000 and the clock at 1030, the age is 30.
  r.gauge_callback("flowpost_backlog_age_seconds", "Age of the oldest export waiting (0: none).",
                   {}, [&oldest] { return oldest.value() > 0 ? now() - oldest.value() : 0.0; });
  return m;
}

// Drops the fraction rather than rounding: an age of 12.9 s prints as 12.
std::string whole(double v) { return std::to_string(static_cast<long long>(v)); }

// Keeps one decimal, so a baseline of 0.0234 s prints as 23.4.
std::string milliseconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds * 1000);
  return text;
}

}  // namespace

const UploaderMetrics& uploader_metrics() {
  // Initialised on the first call, even with several threads calling at once, so the callbacks are
  // registered a single time.
  static const UploaderMetrics m = make();
  return m;
}

// The status label picks one outcome out of the shared exports counter. The age of the oldest
// export is worked out by its callback as the line is built, whereas the backlog count dates from
// the start of the last pass, so the two can differ in freshness.
std::string uploader_stats_line(const Registry& r) {
  return "flowpost stats: " + whole(r.total(kExports, {{"status", "accepted"}})) +
         " exports accepted, " + whole(r.total(kExports, {{"status", "rejected"}})) +
         " rejected, " + whole(r.total(kExports, {{"status", "failed"}})) + " failed; backlog " +
         whole(r.total("flowpost_backlog_exports")) + " exports, oldest " +
         whole(r.total("flowpost_backlog_age_seconds")) + " s; requests in flight " +
         whole(r.total("flowpost_requests_in_flight")) + " of a limit of " +
         whole(r.total("flowpost_concurrency_limit")) + " (baseline " +
         milliseconds(r.total("flowpost_rtt_baseline_seconds")) + " ms, " +
         whole(r.total("flowpost_concurrency_cuts_total")) + " cuts); waiting after rejection " +
         whole(r.total("flowpost_exports_waiting")) + ", set aside " +
         whole(r.total("flowpost_exports_set_aside_total"));
}

}  // namespace uploader
