#include "collector/exporter_figures.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"
#include "tests/support/text.h"

namespace collector {
namespace {

// The newlines on both sides force a whole-line match, so an expected "} 1" is not met by "} 10".
// The very first line of the text can't match.
bool has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(ExporterFigures, CountsEachExporterAndRendersEveryFamily) {
  test_support::FakeClock clock(5000);
  ExporterFigures figures(clock);
  figures.received("192.0.2.7", 3);
  clock.advance(2);
  figures.received("2001:db8::7");
  figures.flows_stored("192.0.2.7", 30);
  figures.dropped("192.0.2.7", DropCause::kMalformed);
  figures.sequence("192.0.2.7", 5);
  figures.sequence("192.0.2.7", -2);  // late: already counted missing
  // Version 9 keys are addresses; IPFIX keys are sessions, over UDP and TCP, of the same address.
  figures.templates_held(
      {{"2001:db8::7", 2}, {"[2001:db8::7]:4739", 1}, {"[2001:db8::7]:50123/tcp1", 1}});
  figures.sflow_samples("2001:db8::7", 6);
  figures.protocol("192.0.2.7", "NetFlow v5");
  figures.protocol("198.51.100.1", "IPFIX");  // not in the table: no line, not "other"'s
  const std::string text = figures.render();
  for (const char* line : {
           "flowtap_exporter_datagrams_received_total{exporter=\"192.0.2.7\"} 3",
           "flowtap_exporter_datagrams_received_total{exporter=\"2001:db8::7\"} 1",
           "flowtap_exporter_flows_stored_total{exporter=\"192.0.2.7\"} 30",
           "flowtap_exporter_flows_stored_total{exporter=\"2001:db8::7\"} 0",
           "flowtap_exporter_datagrams_dropped_total{exporter=\"192.0.2.7\",cause=\"malformed\"} 1",
           "flowtap_exporter_datagrams_dropped_total{exporter=\"192.0.2.7\",cause=\"too_old\"} 0",
           "flowtap_exporter_sequence_missing_total{exporter=\"192.0.2.7\"} 5",
           "flowtap_exporter_templates{exporter=\"2001:db8::7\"} 4",
           "flowtap_exporter_sflow_counters_samples_total{exporter=\"2001:db8::7\"} 6",
           "flowtap_exporter_sflow_counters_samples_total{exporter=\"192.0.2.7\"} 0",
           "flowtap_exporter_templates{exporter=\"192.0.2.7\"} 0",
           "flowtap_exporter_last_seen_seconds{exporter=\"192.0.2.7\"} 5000",
           "flowtap_exporter_last_seen_seconds{exporter=\"2001:db8::7\"} 5002",
           "flowtap_exporter_info{exporter=\"192.0.2.7\",protocol=\"NetFlow v5\"} 1",
       }) {
    EXPECT_TRUE(has(text, line)) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("exporter=\"other\""), std::string::npos);  // nobody was pushed out
  EXPECT_EQ(text.find("protocol=\"IPFIX\""), std::string::npos);
  EXPECT_EQ(text.find("flowtap_exporter_info{exporter=\"2001:db8::7\""), std::string::npos);
  EXPECT_EQ(text.find("cause=\"kernel\""), std::string::npos);

  const auto lines = figures.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "Exporter 2001:db8::7: 1 datagrams received, 0 flows stored; dropped: parked_full 0, "
            "too_old 0, unsupported_version 0, malformed 0, oversized 0, no_template 0; missing by "
            "sequence numbers 0; 4 templates; 6 sFlow counter samples; last seen 0.0 s ago");
  EXPECT_EQ(lines[1].rfind("Exporter 192.0.2.7: 3 datagrams received, 30 flows stored; dropped: "
                           "parked_full 0, too_old 0, unsupported_version 0, malformed 1",
                           0),
            0u)
      << lines[1];
}

// A flood of made-up addresses keeps the table at its cap: the exporters heard least recently go
// to "other" with their counts, and the sums over all series stay whole.
TEST(ExporterFigures, AtMostTheCapOfExportersTheRestUnderOther) {
  test_support::FakeClock clock;
  ExporterFigures figures(clock);
  figures.received("192.0.2.1", 10);
  figures.flows_stored("192.0.2.1", 100);
  figures.received("192.0.2.2", 1);
  for (int i = 0; i < 1000; ++i) {
    figures.received("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    if (i % 100 == 0) figures.received("192.0.2.2");  // heard again and again: stays
  }
  figures.flows_stored("192.0.2.1", 7);  // no longer in the table: counted under other
  const std::string text = figures.render();
  // The extra series is the one for "other".
  EXPECT_EQ(test_support::count_of(text, "flowtap_exporter_datagrams_received_total{"),
            ExporterFigures::kMaxExporters + 1);
  EXPECT_TRUE(has(text, "flowtap_exporter_datagrams_received_total{exporter=\"192.0.2.2\"} 11"));
  EXPECT_EQ(text.find("exporter=\"192.0.2.1\""), std::string::npos);
  EXPECT_TRUE(has(text, "flowtap_exporter_flows_stored_total{exporter=\"other\"} 107"));
  // 10 + 1000 - 255 kept of the made-up ones (one place is 192.0.2.2's).
  EXPECT_TRUE(has(text, "flowtap_exporter_datagrams_received_total{exporter=\"other\"} " +
                            std::to_string(10 + 1000 - 255)));
  EXPECT_EQ(figures.lines().size(), ExporterFigures::kMaxExporters + 1);
}

}  // namespace
}  // namespace collector
