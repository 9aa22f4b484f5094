// sFlow through the datagram processor: what is exported, dropped and said of each kind of
// datagram.
#include <gtest/gtest.h>

#include "process/datagram_processor.h"
#include "tests/support/datagram_tally.h"
#include "tests/support/fake_clock.h"
#include "tests/support/sflow_builder.h"

namespace collector {
namespace {

namespace sf = test_support::sflow;

// Each case goes through a new processor and is checked three ways: what was exported, which drop
// cause was counted and what was said. Counter samples alone give neither an export nor a drop.
TEST(SflowProcessing, EachKindOfDatagramHasItsOutcome) {
  const std::string frame = sf::Frame::ipv4(6) + sf::Frame::tcp(2);
  // Also the base of the truncated case: without its last 4 bytes, the sample reaches past the end
  // of the datagram.
  const std::string flows =
      sf::Datagram().add(sf::flow_sample({}, {sf::raw_header(11, 60, frame)})).bytes();
  const struct {
    const char* name;
    std::string datagram;
    std::optional<std::size_t> exported_flows;  // nullopt: nothing exported
    std::optional<DropCause> dropped;
    const char* line;  // in a line about it, or "" for none
  } cases[] = {
      {"flow samples", flows, 1, std::nullopt, ""},
      {"counter samples only: nothing stored, no error",
       sf::Datagram().add(sf::counter_sample(1, 1)).bytes(), std::nullopt, std::nullopt, ""},
      {"a sample past the datagram's end", flows.substr(0, flows.size() - 4), std::nullopt,
       DropCause::kMalformed, "sFlow datagram: sample 1 of 1 of"},
      {"another sFlow version", sf::words({4, 1, 0xC0000214, 1, 1, 1, 0}), std::nullopt,
       DropCause::kUnsupportedVersion, "Unsupported sFlow version 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::FakeClock clock;
    test_support::DatagramTally counts;
    DatagramProcessor processor(clock, ProcessorLimits{}, counts);
    Processed p =
        processor.process(RawPacket{1.0, {"192.0.2.20", 6343}, DatagramBytes(c.datagram)});
    EXPECT_EQ(p.exported.has_value(), c.exported_flows.has_value());
    // Both are tested so that a mismatch, already reported above, does not read an empty optional.
    if (p.exported && c.exported_flows) {
      EXPECT_EQ(p.exported->export_packet.flows.size(), *c.exported_flows);
      EXPECT_FALSE(p.exported->export_packet.sflow.has_value());  // counted, not carried on
    }
    // Goes through every cause, so that a drop counted under a wrong cause fails too, as does one
    // counted twice.
    for (std::size_t cause = 0; cause < kDropCauses; ++cause) {
      const bool expected = c.dropped && static_cast<std::size_t>(*c.dropped) == cause;
      EXPECT_EQ(counts.drops(static_cast<DropCause>(cause)), expected ? 1u : 0u) << cause;
    }
    std::string said;
    for (const auto& line : p.lines) said += line.text + "\n";
    // An empty `line` means that nothing at all may be said. It needs its own branch, as a search
    // for "" succeeds in any text.
    if (*c.line) {
      EXPECT_NE(said.find(c.line), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "");
    }
  }
}

}  // namespace
}  // namespace collector
