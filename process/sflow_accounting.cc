#include "process/sflow_accounting.h"

#include "decoder/sflow_decoder.h"

namespace collector {

bool SflowAccounting::observe(const std::string& exporter, const decoder::ExportPacket& decoded,
                              SequenceTracker& sequences, ProcessorCounts& counts) {
  if (!decoded.sflow || !decoded.header.sequence) return false;
  const decoder::SflowSummary& summary = *decoded.sflow;
  const std::string agent = summary.agent + "/" + std::to_string(summary.sub_agent);
  const SequenceKey datagrams{exporter, summary.sub_agent, decoder::kSflowVersion, agent};
  const SequenceSeen seen = sequences.observe(datagrams, *decoded.header.sequence, 1);
  counts.sequence(datagrams, seen);
  const bool restarted =
      uptime_went_back(exporter, agent, decoded.header.uptime_ms) || seen.restarted;
  for (const decoder::SflowSampleSeen& sample : summary.samples) {
    const SequenceKey key{exporter, sample.source_index,
                          sample.counter ? kSflowCounterSamples : kSflowFlowSamples,
                          agent + "/" + std::to_string(sample.source_class)};
    counts.sequence(key, sequences.observe(key, sample.sequence, 1));
    if (!sample.counter) count_drops(key, sample.drops, counts);
  }
  counts.sflow_samples(exporter, summary);
  counts.exporters(sequences.streams());
  return restarted;
}

bool SflowAccounting::uptime_went_back(const std::string& exporter, const std::string& agent,
                                       std::uint32_t uptime_ms) {
  auto [last, added] = uptimes_.find_or_add(exporter + " " + agent, exporter);
  const std::uint32_t before = last;
  if (added || uptime_ms >= before) {
    last = uptime_ms;
    return false;
  }
  // The uptime wraps after 49.7 days: from its last hour to its first is no restart.
  constexpr std::uint32_t kHourMs = 3'600'000;
  const bool wrapped = before > UINT32_MAX - kHourMs && uptime_ms < kHourMs;
  if (!wrapped && std::uint64_t{uptime_ms} + kToleranceMs >= before)
    return false;  // a late datagram
  last = uptime_ms;
  return !wrapped;
}

// The drop counter is a running total per source: its increase is samples the agent lost. One
// that goes back was reset (the agent restarted): it counts from there.
void SflowAccounting::count_drops(const SequenceKey& key, std::uint32_t drops,
                                  ProcessorCounts& counts) {
  auto [last, added] = drops_.find_or_add(key, key.exporter);
  const std::uint32_t before = last;
  last = drops;
  if (added || drops <= before) return;
  SequenceSeen seen;
  seen.lost_change = drops - before;
  counts.sequence(key, seen);
}

}  // namespace collector
