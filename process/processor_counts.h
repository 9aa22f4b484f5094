// What the datagram processor counts beside the drops: what the exporters' sequence numbers say
// and how many streams it follows. Kept by the program that runs it (collector_metrics.h).
#pragma once

#include <cstddef>
#include <string>

#include "decoder/sflow_summary.h"
#include "intake/datagram_counts.h"
#include "process/sequence_tracker.h"

namespace collector {

class ProcessorCounts : public DatagramCounts {
 public:
  // What the sequence numbers of one datagram said of the stream `key`.
  virtual void sequence(const SequenceKey& key, const SequenceSeen& seen) = 0;
  // The exporter streams (exporter, source, version) followed now.
  virtual void exporters(std::size_t streams) = 0;
  // What one sFlow datagram from `exporter` held besides its flows: counter samples, and the
  // samples and records of formats or enterprises that are skipped.
  virtual void sflow_samples(const std::string& exporter, const decoder::SflowSummary& summary) = 0;
};

}  // namespace collector
