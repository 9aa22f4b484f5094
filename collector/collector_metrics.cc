/*
 * Counts the collector's work into the process-wide metrics registry and reads the same series
 * back for the stats line. The fixed series are registered together at the first collector_metrics
 * call and then counted through kept references. The sequence series depend on exporter, source
 * and unit, so they are looked up each time a loss figure changes. RegistryCounts also passes what
 * is known about one exporter to the per-exporter figures. A metric renamed where it is registered
 * must be renamed where the stats line reads it too.
 */
#include "collector/collector_metrics.h"

#include <array>
#include <cstdio>

#include "collector/connection_metrics.h"
#include "collector/exporter_figures.h"
#include "common/logger.h"
#include "decoder/sflow_decoder.h"
#include "process/sflow_accounting.h"

namespace collector {
namespace {

using metrics::Registry;

constexpr const char* kDrops = "flowtap_datagrams_dropped_total";
constexpr const char* kDropsHelp = "Datagrams dropped before or while decoding, by cause.";
constexpr const char* kMissing = "flowtap_sequence_missing_total";
constexpr const char* kLate = "flowtap_sequence_late_total";
constexpr const char* kElementDrops = "flowtap_elements_dropped_total";
constexpr const char* kSflowSamples = "flowtap_sflow_samples_total";
constexpr const char* kSflowSamplesHelp =
    "sFlow samples by kind: flow (one flow row each), counter (checked and counted, no row), "
    "skipped (another format or enterprise).";
constexpr const char* kSflowRecordsSkipped = "flowtap_sflow_records_skipped_total";

// Indexed by DropCause: make puts the counter for kCauses[i] into drops[i], and
// CollectorMetrics::dropped picks it by the cause's number. The order must therefore follow the
// enum, or drops are counted under another cause's label. A list shorter than kDropCauses still
// compiles and leaves null pointers at its end.
constexpr std::array<const char*, kDropCauses> kCauses = {
    "kernel",    "input_full",  "parked_full", "too_old",    "unsupported_version",
    "malformed", "not_allowed", "oversized",   "no_template"};

// What a version's sequence number counts.
const char* unit_of(int version) {
  // sFlow has three values here, because its datagrams and its two kinds of samples are numbered
  // separately: the first counts datagrams, the others samples. The words returned become the
  // "unit" label, and collector_stats_line asks for the same four, so a new unit must be added
  // there to show in the line.
  switch (version) {
    case 5:
      return "flows";
    case 9:
    case decoder::kSflowVersion:
      return "datagrams";
    case kSflowFlowSamples:
    case kSflowCounterSamples:
      return "samples";
    default:
      return "records";
  }
}

CollectorMetrics make() {
  Registry& r = Registry::global();
  std::array<metrics::Counter*, kDropCauses> drops{};
  for (std::size_t i = 0; i < kDropCauses; ++i)
    drops[i] = &r.counter(kDrops, kDropsHelp, {{"cause", kCauses[i]}});
  // The values go to the members of CollectorMetrics by position. Neighbouring members share a
  // type, so two swapped entries would compile and count into each other's series.
  return CollectorMetrics{
      r.counter("flowtap_datagrams_received_total", "Datagrams read from the socket."),
      r.counter("flowtap_exports_stored_total", "Exports (datagrams) stored in the flow store."),
      r.counter("flowtap_flows_stored_total", "Flow records stored in the flow store."),
      r.gauge("flowtap_datagrams_parked", "Version 9 datagrams waiting for their template."),
      r.gauge("flowtap_queue_depth", "Items waiting in a queue.", {{"queue", "input"}}),
      r.gauge("flowtap_queue_depth", "Items waiting in a queue.", {{"queue", "output"}}),
      r.gauge("flowtap_exporters", "Exporter streams (address, source ID, version) followed."),
      r.counter(kElementDrops,
                "Elements without a column left out of a flow's extra fields, by cause: "
                "over_cap, past the 4 KiB a flow may hold.",
                {{"cause", "over_cap"}}),
      drops,
  };
}

std::uint64_t whole(double v) { return static_cast<std::uint64_t>(v); }

}  // namespace

namespace {

// Counts into the registry and the table per exporter, both of which live until the process ends.
class RegistryCounts final : public ProcessorCounts {
 public:
  // Adds to the total only, while the overload with an exporter adds to that exporter's figures
  // only: neither stands in for the other.
  void received() override { collector_metrics().datagrams_received.add(); }
  void received(const std::string& exporter, std::uint64_t count) override {
    exporter_figures().received(exporter, count);
  }
  void dropped(DropCause cause, std::uint64_t count) override {
    collector_metrics().dropped(cause).add(count);
  }
  // Unlike received, this adds to the total as well as to the exporter's figures, so a drop is
  // reported through one of the two overloads; calling both would count it twice.
  void dropped(DropCause cause, const std::string& exporter, std::uint64_t count) override {
    collector_metrics().dropped(cause).add(count);
    exporter_figures().dropped(exporter, cause, count);
  }
  void sequence(const SequenceKey& key, const SequenceSeen& seen) override;
  void exporters(std::size_t streams) override {
    collector_metrics().exporters.set(static_cast<double>(streams));
  }
  void sflow_samples(const std::string& exporter, const decoder::SflowSummary& s) override;
};

// The protocol a version's sequence numbers belong to, as the per-exporter table names it.
const char* protocol_of(int version) {
  switch (version) {
    case 5:
      return "NetFlow v5";
    case 9:
      return "NetFlow v9";
    case decoder::kSflowVersion:
    case kSflowFlowSamples:
    case kSflowCounterSamples:
      return "sFlow";
    default:
      return "IPFIX";
  }
}

// Turns a change in the number of lost units into two counters that are only added to. A gap of 3
// adds 3 to missing; if one of those units then arrives late, lost_change is -1 and late grows by
// 1, which leaves 3 - 1 = 2 lost.
void RegistryCounts::sequence(const SequenceKey& key, const SequenceSeen& seen) {
  // A TCP connection's messages are IPFIX (TLS runs on TCP too).
  exporter_figures().protocol(key.exporter, key.stream ? "IPFIX/TCP" : protocol_of(key.version));
  // The protocol is noted before this return, so an exporter whose numbers show no gap still has
  // it in its figures. Returning here also avoids building labels and looking up a series for the
  // datagrams that change nothing.
  if (seen.lost_change == 0) return;
  exporter_figures().sequence(key.exporter, seen.lost_change);
  const metrics::Labels labels = {{"exporter", key.exporter},
                                  {"source", std::to_string(key.source)},
                                  {"unit", unit_of(key.version)}};
  if (seen.lost_change > 0) {
    Registry::global()
        .counter(kMissing, "Units the exporters' sequence numbers say were sent but not seen.",
                 labels)
        .add(static_cast<std::uint64_t>(seen.lost_change));
  } else {
    // The change is negated before the cast: -2 cast directly to an unsigned type would become a
    // huge count.
    Registry::global()
        .counter(kLate, "Units that came late into a sequence gap; missing minus late is lost.",
                 labels)
        .add(static_cast<std::uint64_t>(-seen.lost_change));
  }
}

void RegistryCounts::sflow_samples(const std::string& exporter, const decoder::SflowSummary& s) {
  Registry& r = Registry::global();
  // The static references are looked up at the first call only; later calls just add.
  static metrics::Counter& flow = r.counter(kSflowSamples, kSflowSamplesHelp, {{"kind", "flow"}});
  static metrics::Counter& counter =
      r.counter(kSflowSamples, kSflowSamplesHelp, {{"kind", "counter"}});
  static metrics::Counter& skipped =
      r.counter(kSflowSamples, kSflowSamplesHelp, {{"kind", "skipped"}});
  static metrics::Counter& records = r.counter(
      kSflowRecordsSkipped, "sFlow flow and counter records of another format or enterprise.");
  flow.add(s.flow_samples);
  counter.add(s.counter_samples);
  skipped.add(s.skipped_samples);
  records.add(s.skipped_records);
  // Of the four figures, only the counter samples are passed on to the exporter's own figures
  // here.
  exporter_figures().sflow_samples(exporter, s.counter_samples);
}

}  // namespace

const CollectorMetrics& collector_metrics() {
  static const CollectorMetrics m = make();
  return m;
}

ProcessorCounts& collector_counts() {
  static RegistryCounts counts;
  return counts;
}

// Reads each figure from the given registry rather than from collector_metrics, so the line can be
// built from another registry. Totals come back as doubles and are printed as whole numbers.
std::string collector_stats_line(const Registry& r) {
  std::string drops;
  for (const char* cause : kCauses) {
    drops += std::string(drops.empty() ? "" : ", ") + cause + " " +
             std::to_string(whole(r.total(kDrops, {{"cause", cause}})));
  }
  std::string lost;
  for (const char* unit : {"flows", "datagrams", "records", "samples"}) {
    // The series also carry exporter and source labels, but are asked for by unit alone. With 5
    // flows missing and 2 late, the line says "3 flows".
    const double n = r.total(kMissing, {{"unit", unit}}) - r.total(kLate, {{"unit", unit}});
    lost += std::string(lost.empty() ? "" : ", ") + std::to_string(whole(n)) + " " + unit;
  }
  return "Stats: " + std::to_string(whole(r.total("flowtap_datagrams_received_total"))) +
         " datagrams received, " + std::to_string(whole(r.total("flowtap_exports_stored_total"))) +
         " exports with " + std::to_string(whole(r.total("flowtap_flows_stored_total"))) +
         " flows stored; dropped: " + drops + ", elements_over_cap " +
         std::to_string(whole(r.total(kElementDrops, {{"cause", "over_cap"}}))) + "; " +
         std::to_string(whole(r.total("flowtap_datagrams_parked"))) + " parked; queued: input " +
         std::to_string(whole(r.total("flowtap_queue_depth", {{"queue", "input"}}))) + ", output " +
         std::to_string(whole(r.total("flowtap_queue_depth", {{"queue", "output"}}))) + "; " +
         std::to_string(whole(r.total("flowtap_exporters"))) +
         " exporters; missing by sequence numbers: " + lost +
         "; sFlow: " + std::to_string(whole(r.total(kSflowSamples, {{"kind", "flow"}}))) +
         " flow samples, " + std::to_string(whole(r.total(kSflowSamples, {{"kind", "counter"}}))) +
         " counter samples, " +
         std::to_string(whole(r.total(kSflowSamples, {{"kind", "skipped"}}))) + " samples and " +
         std::to_string(whole(r.total(kSflowRecordsSkipped))) + " records skipped";
}

void write_stats(bool connections) {
  common::log::info(collector_stats_line() + (connections ? connection_stats() : std::string()));
  // The level is checked first so that the lines per exporter are not built when nothing would
  // print them.
  if (common::log::enabled(common::Level::kDebug)) {
    for (const std::string& line : exporter_figures().lines()) common::log::debug(line);
  }
}

}  // namespace collector
