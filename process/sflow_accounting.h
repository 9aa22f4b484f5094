// What sFlow datagrams say of loss and restarts, beside their flows: gaps in the datagram
// sequence numbers (per sender, agent and sub-agent) and in the sample sequence numbers (per
// source ID), the agents' own drop counters, and agents that restarted. Pure: no clock, no
// output; the figures go to the processor's counts.
//
//   SflowAccounting sflow;
//   bool restarted = sflow.observe(exporter, decoded, sequences, counts);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fair_recent_table.h"
#include "decoder/flow_record.h"
#include "process/processor_counts.h"
#include "process/sequence_tracker.h"

namespace collector {

// SequenceKey::version of sFlow's streams. Datagram streams use decoder::kSflowVersion; a
// source's flow samples and its counter samples are numbered apart.
inline constexpr int kSflowFlowSamples = 0x20005;
inline constexpr int kSflowCounterSamples = 0x30005;

class SflowAccounting {
 public:
  // Agents whose clocks are followed, and flow sample streams whose drop counters are; past it
  // the sender that has the most loses the one it sent least recently.
  static constexpr std::size_t kMaxAgents = 16384;
  static constexpr std::size_t kMaxDropStreams = SequenceTracker::kMaxStreams;
  // An uptime this far behind the last one is a restart, not a late datagram.
  static constexpr std::uint32_t kToleranceMs = 60'000;

  // Follows one decoded sFlow datagram from `exporter` (the UDP sender): its sequence numbers in
  // `sequences`, what they say and the increase of the agent's drop counters to `counts`. True
  // when it shows that the agent restarted: its uptime went back, or its datagram sequence
  // started again.
  bool observe(const std::string& exporter, const decoder::ExportPacket& decoded,
               SequenceTracker& sequences, ProcessorCounts& counts);

 private:
  bool uptime_went_back(const std::string& exporter, const std::string& agent,
                        std::uint32_t uptime_ms);
  void count_drops(const SequenceKey& key, std::uint32_t drops, ProcessorCounts& counts);

  common::FairRecentTable<std::string, std::uint32_t> uptimes_{kMaxAgents};
  common::FairRecentTable<SequenceKey, std::uint32_t> drops_{kMaxDropStreams};
};

}  // namespace collector
