// What an sFlow datagram says besides its flows: the agent, the samples' sequence numbers and
// drop counters (for loss accounting), and what was skipped. Filled by decode_sflow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace decoder {

// One sample's place in its source's stream.
struct SflowSampleSeen {
  bool counter = false;  // a counter sample: its sequence numbers are a stream of their own
  std::uint32_t source_class = 0;  // 0 ifIndex, 1 VLAN, 2 physical entity
  std::uint32_t source_index = 0;
  std::uint32_t sequence = 0;
  std::uint32_t drops = 0;  // flow samples: samples the agent lost so far (a running total)
};

struct SflowSummary {
  std::string agent;  // the agent address as text; empty when the datagram names none
  std::uint32_t sub_agent = 0;
  std::vector<SflowSampleSeen> samples;  // in datagram order
  std::uint32_t flow_samples = 0;
  std::uint32_t counter_samples = 0;
  std::uint32_t skipped_samples = 0;  // of another format or enterprise
  std::uint32_t skipped_records = 0;  // flow or counter records of another format or enterprise
};

}  // namespace decoder
