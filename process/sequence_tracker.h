// Loss on the way from the exporters, read from the sequence numbers in their headers: per
// exporter address, source ID / observation domain and version. Pure: no clock, no output.
//
// What a sequence number counts depends on the version: v5 counts flows, v9 export datagrams,
// IPFIX data records. A datagram whose sequence number is ahead of the expected one opens a gap
// whose units are counted as lost; one that arrives late into a gap (reordering) takes its units
// back out. A number that goes back outside any gap, or jumps ahead implausibly far, may be a
// restart of the exporter or a stray duplicate: once the next datagram carries on from it, the
// stream starts again from there and nothing is counted for the jump; a duplicate changes nothing.
// Arithmetic is modulo 2^32, so wrap-around is ordinary progress.
//
//   SequenceTracker tracker;
//   auto seen = tracker.observe({"192.0.2.1", 0, 5}, header_sequence, flows_in_datagram);
//   lost_total += seen.lost_change;  // negative when a late datagram filled a gap
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <tuple>

#include "common/fair_recent_table.h"

namespace collector {

struct SequenceKey {
  std::string exporter;      // address as text
  std::uint32_t source = 0;  // v9 source ID, IPFIX observation domain, v5 engine type and ID;
                             // sFlow: the sub-agent ID, or a sample stream's source ID index
  int version = 0;           // sFlow: one of the stream kinds of process/sflow_accounting.h
  // sFlow: the agent address and sub-agent (and the source ID class) behind the sender, which
  // may relay several agents.
  std::string agent = {};
  std::uint64_t stream = 0;  // a TCP connection's number; 0 for datagrams
  auto operator<=>(const SequenceKey&) const = default;
};

struct SequenceSeen {
  std::int64_t lost_change = 0;  // units newly counted lost (negative: a gap partly filled)
  bool new_stream = false;       // first datagram of this key (or the first after eviction)
  bool restarted = false;        // the exporter started counting again (seen on its 2nd datagram)
};

class SequenceTracker {
 public:
  // Gaps remembered per stream for late datagrams; older gaps stay counted as lost.
  static constexpr std::size_t kMaxGaps = 64;
  // A jump ahead by more than this is taken for a restart, not for loss.
  static constexpr std::uint32_t kMaxGap = 1u << 24;
  // Streams remembered; past it the address that has the most loses the one it sent least
  // recently (bounds memory when many addresses or source IDs send, without one sender's made-up
  // source IDs pushing out a real exporter's streams).
  static constexpr std::size_t kMaxStreams = 4096;

  // One datagram of `key` whose header carries `sequence` and which holds `units` of what that
  // version's sequence number counts.
  SequenceSeen observe(const SequenceKey& key, std::uint32_t sequence, std::uint32_t units);

  std::size_t streams() const { return streams_.size(); }

 private:
  struct Gap {
    std::uint32_t begin;  // first missing unit
    std::uint32_t size;   // units still missing
  };
  struct Stream {
    std::uint32_t expected = 0;  // the sequence number the next datagram should carry
    std::deque<Gap> gaps;        // oldest first
    // After a datagram that fits neither the stream nor a gap: where a restarted exporter's next
    // datagram would start.
    std::optional<std::uint32_t> restart_expected;
  };

  static void open_gap(Stream& stream, std::uint32_t size);
  static std::int64_t fill_gap(Stream& stream, std::uint32_t sequence, std::uint32_t units);

  common::FairRecentTable<SequenceKey, Stream> streams_{kMaxStreams};
};

}  // namespace collector
