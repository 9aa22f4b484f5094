#include "process/sequence_tracker.h"

#include <algorithm>

namespace collector {

SequenceSeen SequenceTracker::observe(const SequenceKey& key, std::uint32_t sequence,
                                      std::uint32_t units) {
  SequenceSeen seen;
  auto [stream, added] = streams_.find_or_add(key, key.exporter);
  seen.new_stream = added;
  const std::uint32_t ahead = sequence - stream.expected;  // modulo 2^32
  if (seen.new_stream || ahead == 0) {
    stream.expected = sequence + units;
    stream.restart_expected.reset();
    return seen;
  }
  if (ahead <= kMaxGap) {
    open_gap(stream, ahead);
    stream.expected = sequence + units;
    stream.restart_expected.reset();
    seen.lost_change = ahead;
    return seen;
  }
  // Behind what was expected (or implausibly far ahead). A datagram that carries on exactly from
  // the one before, which fitted nowhere, shows a restart, even where it falls into an old gap.
  const bool continues = stream.restart_expected && sequence == *stream.restart_expected;
  // Else a late datagram if it falls into a gap.
  if (!continues) seen.lost_change = -fill_gap(stream, sequence, units);
  if (seen.lost_change != 0) return seen;
  // Else a restart once the next datagram carries on from this one; till then a duplicate.
  if (stream.restart_expected && sequence - *stream.restart_expected <= kMaxGap) {
    const std::uint32_t gap = sequence - *stream.restart_expected;
    stream = Stream{*stream.restart_expected, {}, std::nullopt};
    if (gap > 0) open_gap(stream, gap);
    stream.expected = sequence + units;
    seen.lost_change = gap;
    seen.restarted = true;
  } else {
    stream.restart_expected = sequence + units;
  }
  return seen;
}

void SequenceTracker::open_gap(Stream& stream, std::uint32_t size) {
  stream.gaps.push_back(Gap{stream.expected, size});
  if (stream.gaps.size() > kMaxGaps) stream.gaps.pop_front();
}

// Takes the units of a late datagram out of the gap that holds its first unit; returns how many.
std::int64_t SequenceTracker::fill_gap(Stream& stream, std::uint32_t sequence,
                                       std::uint32_t units) {
  for (auto gap = stream.gaps.begin(); gap != stream.gaps.end(); ++gap) {
    const std::uint32_t offset = sequence - gap->begin;
    if (offset >= gap->size) continue;
    const std::uint32_t filled = std::min(units, gap->size - offset);
    // The gap keeps what lies before and after the late units: at most one gap becomes two.
    const Gap after{gap->begin + offset + filled, gap->size - offset - filled};
    gap->size = offset;
    if (after.size > 0) gap = stream.gaps.insert(gap + 1, after) - 1;
    if (gap->size == 0) stream.gaps.erase(gap);
    if (stream.gaps.size() > kMaxGaps) stream.gaps.pop_front();
    return filled;
  }
  return 0;
}

}  // namespace collector
