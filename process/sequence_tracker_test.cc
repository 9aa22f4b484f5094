/*
 * Feeds datagrams to SequenceTracker and checks what each call reports, first for single streams
 * from a table of cases, then for many streams and many gaps at the limits. Each case in the table
 * gets a new tracker, while the calls on one tracker build on each other, so their order is part
 * of what is checked.
 */
#include "process/sequence_tracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace collector {
namespace {

struct Datagram {
  std::uint32_t sequence;
  std::uint32_t units;
};

struct StreamCase {
  const char* name;
  std::vector<Datagram> datagrams;
  std::vector<std::int64_t> lost_changes;  // one per datagram
  int restarted_at = -1;                   // index of the datagram that shows the restart
};

TEST(SequenceTracker, CountsGapsOfOneStream) {
  // From 5 a jump of kFar lands kMaxGap + 9 ahead of the expected 6, just past what still counts
  // as loss.
  constexpr std::uint32_t kFar = SequenceTracker::kMaxGap + 10;
  // In the piece-by-piece case units 10 to 39 go missing. The datagram at 20 splits that gap into
  // 10 to 19 and 25 to 39, and the next two datagrams empty one part each.
  const StreamCase cases[] = {
      {"v5 flows in order", {{0, 30}, {30, 30}, {60, 30}}, {0, 0, 0}},
      {"v5 datagram of 30 flows missing", {{0, 30}, {60, 30}, {90, 30}}, {0, 30, 0}},
      {"v9 datagrams missing", {{10, 1}, {11, 1}, {14, 1}}, {0, 0, 2}},
      {"IPFIX data records missing", {{0, 5}, {5, 3}, {10, 2}}, {0, 0, 2}},
      {"late datagram fills its gap", {{0, 1}, {2, 1}, {1, 1}, {3, 1}}, {0, 1, -1, 0}},
      {"late datagrams fill a gap piece by piece",
       {{0, 10}, {40, 10}, {20, 5}, {10, 10}, {25, 15}, {50, 1}},
       {0, 30, -5, -10, -15, 0}},
      {"duplicate changes nothing", {{0, 1}, {1, 1}, {1, 1}, {2, 1}}, {0, 0, 0, 0}},
      {"duplicate inside a gap is counted back once",
       {{0, 1}, {3, 1}, {1, 1}, {1, 1}, {4, 1}},
       {0, 2, -1, 0, 0}},
      {"wrap-around is progress", {{0xFFFFFFF0u, 16}, {0, 16}, {16, 16}}, {0, 0, 0}},
      {"gap across the wrap", {{0xFFFFFFFEu, 1}, {1, 1}, {0xFFFFFFFFu, 1}}, {0, 2, -1}},
      {"restart: back to zero", {{1000, 1}, {1001, 1}, {0, 1}, {1, 1}, {2, 1}}, {0, 0, 0, 0, 0}, 3},
      {"restart: far ahead",
       {{5, 1}, {5 + kFar, 1}, {6 + kFar, 1}, {7 + kFar, 1}},
       {0, 0, 0, 0},
       2},
      {"restart, then a gap", {{1000, 30}, {0, 30}, {90, 30}}, {0, 0, 60}, 2},
      {"gaps before a restart are forgotten",
       {{0, 1}, {5, 1}, {0, 1}, {1, 1}, {3, 1}},
       {0, 4, 0, 0, 1},
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SequenceTracker tracker;
    std::int64_t lost = 0;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
      SCOPED_TRACE(i);
      const SequenceSeen seen =
          tracker.observe({"192.0.2.1", 7, 9}, c.datagrams[i].sequence, c.datagrams[i].units);
      EXPECT_EQ(seen.lost_change, c.lost_changes[i]);
      EXPECT_EQ(seen.new_stream, i == 0);
      EXPECT_EQ(seen.restarted, static_cast<int>(i) == c.restarted_at);
      lost += seen.lost_change;
      // Late units are credited only out of gaps already counted, so the running total must not
      // drop below zero.
      EXPECT_GE(lost, 0);
    }
  }
}

TEST(SequenceTracker, StreamsAreKeptApartAndBounded) {
  SequenceTracker tracker;
  EXPECT_TRUE(tracker.observe({"192.0.2.1", 0, 9}, 100, 1).new_stream);
  EXPECT_TRUE(tracker.observe({"192.0.2.2", 0, 9}, 5, 1).new_stream);
  EXPECT_TRUE(tracker.observe({"192.0.2.1", 1, 9}, 0, 1).new_stream);
  EXPECT_TRUE(tracker.observe({"192.0.2.1", 0, 5}, 0, 30).new_stream);
  EXPECT_EQ(tracker.observe({"192.0.2.1", 0, 9}, 101, 1).lost_change, 0);
  // This source ID started at 0 with one unit, so 1 was expected and 3 leaves two missing.
  EXPECT_EQ(tracker.observe({"192.0.2.1", 1, 9}, 3, 1).lost_change, 2);
  EXPECT_EQ(tracker.streams(), 4u);

  // With the 4 streams above this is 4 more than the table holds, so source IDs 0 to 3 of this
  // address go.
  for (std::uint32_t i = 0; i < SequenceTracker::kMaxStreams; ++i) {
    tracker.observe({"198.51.100.1", i, 9}, 0, 1);
  }
  EXPECT_EQ(tracker.streams(), SequenceTracker::kMaxStreams);
  // The address with the most streams lost its own least recent ones; the others' are kept.
  EXPECT_FALSE(tracker.observe({"192.0.2.2", 0, 9}, 6, 1).new_stream);
  EXPECT_TRUE(tracker.observe({"198.51.100.1", 0, 9}, 1, 1).new_stream);
  EXPECT_FALSE(
      tracker.observe({"198.51.100.1", SequenceTracker::kMaxStreams - 1, 9}, 1, 1).new_stream);
}

// Past kMaxGaps gaps the oldest is no longer remembered: a late datagram for it cannot be told
// from a duplicate, and its loss stays counted.
TEST(SequenceTracker, RemembersABoundedNumberOfGaps) {
  SequenceTracker tracker;
  const SequenceKey key{"192.0.2.1", 0, 9};
  tracker.observe(key, 0, 1);
  std::int64_t lost = 0;
  // Sending only even numbers leaves 1, 3, 5 and so on missing, one gap each; the 65th gap pushes
  // out the one at 1.
  for (std::uint32_t i = 1; i <= SequenceTracker::kMaxGaps + 1; ++i)
    lost += tracker.observe(key, 2 * i, 1).lost_change;
  EXPECT_EQ(lost, static_cast<std::int64_t>(SequenceTracker::kMaxGaps + 1));
  EXPECT_EQ(tracker.observe(key, 1, 1).lost_change, 0);   // forgotten
  // The datagram before left 2 as a possible restart point, and 3 is close to it; the gap is tried
  // first, so this one counts as late.
  EXPECT_EQ(tracker.observe(key, 3, 1).lost_change, -1);  // still remembered
}

}  // namespace
}  // namespace collector
