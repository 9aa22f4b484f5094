/*
 * Sends built sFlow datagrams through the decoder and then through SflowAccounting, and compares
 * the losses and restarts it reports with worked cases. `decoded` turns a `Sent` into bytes and
 * decodes them, and KindTally sums what the accounting passes on. The accounting and the tracker
 * carry state from one datagram to the next, so each case starts with a new pair and the order of
 * its datagrams matters.
 */
#include "process/sflow_accounting.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "decoder/sflow_decoder.h"
#include "tests/support/sflow_builder.h"

namespace collector {
namespace {

namespace sf = test_support::sflow;

// Missing minus late, by stream kind (SequenceKey::version); counter samples by exporter.
class KindTally final : public ProcessorCounts {
 public:
  void received() override {}
  void received(const std::string&, std::uint64_t) override {}
  void dropped(DropCause, std::uint64_t) override {}
  void dropped(DropCause, const std::string&, std::uint64_t) override {}
  void sequence(const SequenceKey& key, const SequenceSeen& seen) override {
    // A gap of 1 adds 1 and the late datagram that fills it adds -1. The increase of a drop
    // counter arrives here too, under the flow samples' kind.
    lost[key.version] += seen.lost_change;
  }
  void exporters(std::size_t) override {}
  void sflow_samples(const std::string& exporter, const decoder::SflowSummary& s) override {
    counter_samples[exporter] += s.counter_samples;
  }
  std::map<int, std::int64_t> lost;
  std::map<std::string, std::uint64_t> counter_samples;
};

// One datagram: its sequence number, uptime, and its flow samples' sequence numbers and drop
// counters (source index 1).
struct Sent {
  std::uint32_t sequence;
  std::uint32_t uptime_ms;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> samples;  // sequence, drops
  std::uint32_t sub_agent = 1;
};

decoder::ExportPacket decoded(const Sent& d) {
  // The length is given because the address holds a zero byte, at which a plain C string would
  // end.
  sf::Datagram datagram(std::string("\xC0\x00\x02\x14", 4), d.sub_agent, d.sequence, d.uptime_ms);
  for (const auto& [sequence, drops] : d.samples) {
    sf::FlowSampleFields f;
    f.sequence = sequence;
    f.drops = drops;
    datagram.add(sf::flow_sample(f, {}));
  }
  return decoder::decode_sflow(datagram.bytes());
}

struct Case {
  const char* name;
  std::vector<Sent> datagrams;
  std::int64_t lost_datagrams;
  std::int64_t lost_samples;
  int restarted_at = -1;  // the datagram that shows a restart
};

// In the uptime case the drop counters run 7, 7, 0, 3: the first is only a baseline, the fall to 0
// adds nothing and the step to 3 adds 3. The restart shows at index 2, since 1000 + 60000 is still
// below 501000.
TEST(SflowAccounting, CountsGapsDropsAndRestarts) {
  const std::vector<Case> cases = {
      {"in order", {{1, 0, {{1, 0}, {2, 0}}}, {2, 1000, {{3, 0}}}, {3, 2000, {{4, 0}}}}, 0, 0},
      {"a datagram and its samples missing",
       {{1, 0, {{1, 0}}}, {3, 2000, {{4, 0}}}, {4, 3000, {{5, 0}}}},
       1,
       2},
      {"a late datagram fills its gap",
       {{1, 0, {{1, 0}}}, {3, 2000, {{3, 0}}}, {2, 1000, {{2, 0}}}},
       0,
       0},
      {"the agent's own drops count as missing samples",
       {{1, 0, {{1, 5}}}, {2, 1000, {{2, 9}}}, {3, 2000, {{3, 9}}}},
       0,
       4},
      {"sub-agents count apart",
       {{1, 0, {}, 1}, {1, 0, {}, 2}, {2, 1000, {}, 1}, {2, 1000, {}, 2}},
       0,
       0},
      {"uptime back: a restart at once, the drop counter starts again",
       {{10, 500000, {{10, 7}}}, {11, 501000, {{11, 7}}}, {1, 1000, {{1, 0}}}, {2, 2000, {{2, 3}}}},
       0,
       3,
       2},
      {"a late datagram's older uptime is no restart",
       {{1, 100000, {}}, {3, 102000, {}}, {2, 101000, {}}},
       0,
       0},
      {"the uptime's wrap is no restart", {{1, 0xFFFFFF00u, {}}, {2, 500, {}}}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SflowAccounting accounting;
    SequenceTracker sequences;
    KindTally counts;
    int restarted_at = -1;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
      // `observe` stands first so that it runs for each datagram; behind the other test it would
      // be skipped once a restart was seen. In the uptime case index 3 reports a restart too, by
      // its sequence number, but the first one is kept.
      if (accounting.observe("192.0.2.20", decoded(c.datagrams[i]), sequences, counts) &&
          restarted_at < 0)
        restarted_at = static_cast<int>(i);
    }
    EXPECT_EQ(counts.lost[decoder::kSflowVersion], c.lost_datagrams);
    EXPECT_EQ(counts.lost[kSflowFlowSamples], c.lost_samples);
    EXPECT_EQ(restarted_at, c.restarted_at);
  }
}

// Both kinds share the datagrams and the source index, so a loss in one must not show in the
// other.
TEST(SflowAccounting, CounterSamplesAreAStreamOfTheirOwnAndCounted) {
  SflowAccounting accounting;
  SequenceTracker sequences;
  KindTally counts;
  sf::FlowSampleFields f;
  f.sequence = 100;
  for (const std::uint32_t counter_sequence : {1u, 2u, 5u}) {
    ++f.sequence;
    const auto packet =
        decoder::decode_sflow(sf::Datagram(std::string("\xC0\x00\x02\x14", 4), 1, counter_sequence)
                                  .add(sf::flow_sample(f, {}))
                                  .add(sf::counter_sample(counter_sequence, 1))
                                  .bytes());
    accounting.observe("192.0.2.20", packet, sequences, counts);
  }
  EXPECT_EQ(counts.lost[kSflowCounterSamples], 2);  // 3 and 4
  EXPECT_EQ(counts.lost[kSflowFlowSamples], 0);     // 101 to 103, the same source index
  EXPECT_EQ(counts.counter_samples["192.0.2.20"], 3u);
}

}  // namespace
}  // namespace collector
