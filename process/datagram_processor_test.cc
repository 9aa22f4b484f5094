#include "process/datagram_processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>

#include "tests/support/datagram_tally.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netflow_builder.h"

namespace collector {

// For readable failures (found by argument-dependent lookup, so in the type's namespace).
void PrintTo(const common::LogLine& l, std::ostream* os) {
  *os << static_cast<int>(l.level) << ":" << l.text;
}

namespace {

using namespace std::string_literals;
using test_support::V9;

const std::string kTemplate = V9().templates(256, {{1, 4}}).bytes();
const std::string kData = V9().flowset(256, "\0\0\0\x2a"s).bytes();
const std::string kParkedLine =
    "Failed to decode a v9 ExportPacket - will re-attempt when a new template is discovered";
const std::string kOldLine = "Dropping an old and undecodable v9 ExportPacket";

// One datagram received at `at` (the clock reads `at` too unless `now` is given). One that
// arrives `with_next` waits in the input queue until the next arrival is there.
struct Arrival {
  double at;
  std::string data;
  std::optional<double> now = std::nullopt;
  bool with_next = false;
  std::string exporter = "192.0.2.7";
};

// An export as the tests compare it: receipt time and number of flows.
struct Out {
  double ts;
  std::size_t flows;
  bool operator==(const Out&) const = default;
};

void PrintTo(const Out& o, std::ostream* os) { *os << "{" << o.ts << ", " << o.flows << "}"; }

class Processor : public ::testing::Test {
 protected:
  void SetUp() override { common::log::set_threshold(common::Level::kDebug); }
  void TearDown() override { common::log::set_threshold(common::Level::kInfo); }

  // Queues `arrival` and, unless it comes with the next one, processes the queue until it is
  // empty, released datagrams going back to its end, as the listener does.
  void feed(DatagramProcessor& p, const Arrival& arrival) {
    clock_.set(arrival.now.value_or(arrival.at));
    input_.push_back(RawPacket{arrival.at, {arrival.exporter, 2055}, DatagramBytes(arrival.data)});
    if (arrival.with_next) return;
    while (!input_.empty()) {
      Processed processed = p.process(std::move(input_.front()));
      ++decodes_;
      input_.pop_front();
      for (RawPacket& released : processed.released) input_.push_back(std::move(released));
      if (processed.exported)
        out_.push_back({processed.exported->ts, processed.exported->export_packet.flows.size()});
      for (auto& line : processed.lines) lines_.push_back(std::move(line));
    }
  }

  test_support::FakeClock clock_;
  test_support::DatagramTally counts_;
  std::deque<RawPacket> input_;
  std::vector<Out> out_;
  std::vector<common::LogLine> lines_;
  std::size_t decodes_ = 0;  // calls of process(), released datagrams included
};

std::string template_line(int n) {
  return "Processed a v9 ExportPacket with " + std::to_string(n) + " flows.";
}

TEST_F(Processor, ParksAgesAndReleases) {
  const std::string released_1 = "Will re-attempt to decode 1 old v9 ExportPackets";
  struct Case {
    const char* name;
    std::vector<Arrival> arrivals;
    std::vector<Out> exports;
    std::vector<std::string> lines;  // every line, debug included, in order
    std::size_t parked_after;
  } cases[] = {
      {"a parked datagram is decoded after its template, with its first receipt time",
       {{1000, kData}, {1005, kTemplate}},
       {{1005, 0}, {1000, 1}},
       {kParkedLine, template_line(1), "Received new template(s)", released_1, template_line(1)},
       0},
      {"at exactly the timeout a released datagram is parked again; just over, it is dropped",
       {{1000, V9().flowset(256, "\0\0\0\x2a"s)
                   .flowset(257, "\0\0\0\x2b"s)
                   .flowset(258, "\0\0\0\x2c"s)
                   .bytes()},
        {1000 + PACKET_TIMEOUT, kTemplate},
        {1001 + PACKET_TIMEOUT, V9().templates(300, {{2, 4}}).bytes()},
        {1002 + PACKET_TIMEOUT, V9().templates(257, {{2, 4}}).bytes()}},
       {{1000 + PACKET_TIMEOUT, 0}, {1001 + PACKET_TIMEOUT, 0}, {1002 + PACKET_TIMEOUT, 0}},
       {kParkedLine, template_line(1), "Received new template(s)", released_1, kParkedLine,
        template_line(1), template_line(1), "Received new template(s)", released_1, kOldLine},
       0},
      {"a datagram still waiting for another template releases the parked with what it taught",
       {{1000, kData}, {1001, V9().templates(256, {{1, 4}}).flowset(999, "\0\0\0\x01"s).bytes()}},
       {{1000, 1}},
       {kParkedLine, "Received new template(s)", released_1, kParkedLine, template_line(1)},
       1},
      {"a datagram received long ago and undecodable is dropped, not parked",
       {{1000, kData, 1001 + PACKET_TIMEOUT}, {1002 + PACKET_TIMEOUT, kTemplate}},
       {{1002 + PACKET_TIMEOUT, 0}},
       {kOldLine, template_line(1)},
       0},
      {"released datagrams are decoded behind those already waiting",
       {{1000, kData}, {1001, kTemplate, std::nullopt, true}, {1002, kData}},
       {{1001, 0}, {1002, 1}, {1000, 1}},
       {kParkedLine, template_line(1), "Received new template(s)", released_1, template_line(1),
        template_line(1)},
       0},
      {"a known template sent again releases nothing",
       {{1000, kTemplate}, {1001, kData}, {1002, kTemplate}},
       {{1000, 0}, {1001, 1}, {1002, 0}},
       {template_line(1), template_line(1), template_line(1)},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    lines_.clear();
    DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
    for (const Arrival& a : c.arrivals) feed(p, a);
    EXPECT_EQ(out_, c.exports);
    std::vector<std::string> texts;
    for (const common::LogLine& l : lines_) texts.push_back(l.text);
    EXPECT_EQ(texts, c.lines);
    EXPECT_EQ(p.parked(), c.parked_after);
  }
}

// A parked datagram is decoded again only when a template it lacked arrives, once per such
// arrival; anything else costs one decode per datagram received.
TEST_F(Processor, AParkedDatagramIsRetriedOnlyForATemplateItLacked) {
  // Each 36 bytes: a (re)definition of template 256 and data for a template that never comes.
  const std::string ping = V9().templates(256, {{1, 4}}).flowset(300, "").bytes();
  const std::string pong = V9().templates(256, {{2, 4}}).flowset(300, "").bytes();
  const std::string two_lacked =
      V9().flowset(256, "\0\0\0\x2a"s).flowset(257, "\0\0\0\x2b"s).bytes();
  const std::string t257 = V9().templates(257, {{2, 4}}).bytes();
  struct Case {
    const char* name;
    std::vector<std::string> arrivals;  // one a second from 1000 on
    std::size_t decodes;
    std::size_t exports;
    std::size_t parked_after;
  } cases[] = {
      {"the lacked template arrives", {kData, kTemplate}, 3, 2, 0},
      {"an unrelated template arrives", {kData, V9().templates(300, {{2, 4}}).bytes()}, 2, 1, 1},
      {"the template it has is redefined", {two_lacked, kTemplate, pong, pong, ping}, 6, 1, 4},
      {"one lacked arrives, then the other", {two_lacked, kTemplate, pong, t257}, 6, 3, 1},
      {"redefinition ping-pong", {ping, pong, ping, pong, ping, pong, ping, pong}, 8, 0, 8},
      {"ping-pong, then what all lacked",
       {ping, pong, ping, pong, V9().templates(300, {{2, 4}}).bytes()},
       9,
       5,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_.clear();
    decodes_ = 0;
    DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
    double at = 1000;
    for (const std::string& data : c.arrivals) feed(p, {at++, data});
    EXPECT_EQ(decodes_, c.decodes);
    EXPECT_EQ(out_.size(), c.exports);
    EXPECT_EQ(p.parked(), c.parked_after);
  }
}

// The hostile pair at length: work stays one decode per datagram received, the datagrams stay
// parked within bounds, and nothing is left going round.
TEST_F(Processor, TwoRedefiningDatagramsCostOneDecodeEach) {
  ProcessorLimits limits;
  limits.parked = 16;
  DatagramProcessor p(clock_, limits, counts_);
  const std::string pair[] = {V9().templates(256, {{1, 4}}).flowset(300, "").bytes(),
                              V9().templates(256, {{2, 4}}).flowset(300, "").bytes()};
  ASSERT_EQ(pair[0].size(), 36u);
  for (int i = 0; i < 1000; ++i) feed(p, {1000.0 + i, pair[i % 2]});
  EXPECT_EQ(decodes_, 1000u);
  EXPECT_EQ(p.parked(), 16u);
  EXPECT_TRUE(input_.empty());
}

// Decoded again after waiting, an IPFIX message does not apply its template records a second
// time: the redefinition that came in between stays.
TEST_F(Processor, ARetriedMessageDoesNotTeachItsTemplatesAgain) {
  using test_support::Ipfix;
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  feed(p, {1000, Ipfix(1).templates(256, {{1, 4}}).set(300, "\0\0\0\x01"s).bytes()});
  feed(p, {1001, Ipfix(1).templates(256, {{2, 4}}).bytes()});
  feed(p, {1002, Ipfix(1).templates(300, {{2, 4}}).bytes()});
  EXPECT_EQ(decodes_, 4u);
  EXPECT_EQ(out_.size(), 3u);
  const decoder::Template* t = p.templates().find("192.0.2.7:2055", 1, 256);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->fields.at(0).type, 2);
}

TEST_F(Processor, PastItsLimitTheOldestParkedIsDroppedAndReported) {
  ProcessorLimits limits;
  limits.parked = 2;
  DatagramProcessor p(clock_, limits, counts_);
  for (double at : {1000, 1001, 1002}) feed(p, {at, kData});
  EXPECT_EQ(p.parked(), 2u);
  clock_.set(1010);
  ASSERT_TRUE(p.report_due());
  EXPECT_EQ(
      p.report_drops({3, 4}),
      (std::vector<common::LogLine>{
          {common::Level::kWarning,
           "The system dropped 3 datagrams since the last report before they could be read: the "
           "receive buffer was full"},
          {common::Level::kWarning,
           "Dropped 4 datagrams since the last report: the queue of datagrams to decode was full"},
          {common::Level::kWarning,
           "Dropped 1 parked v9 datagrams since the last report: too many waiting for "
           "templates"}}));
  EXPECT_TRUE(p.report_drops({}).empty());  // counts start again
  // Every drop is counted as it happens, by cause; the parked one also for its exporter.
  EXPECT_EQ(counts_.drops(DropCause::kKernel), 3u);
  EXPECT_EQ(counts_.drops(DropCause::kInputFull), 4u);
  EXPECT_EQ(counts_.drops(DropCause::kParkedFull), 1u);
  EXPECT_EQ(counts_.dropped_of, (std::map<std::string, std::uint64_t>{{"192.0.2.7", 1}}));
  out_.clear();
  feed(p, {1011, kTemplate});
  EXPECT_EQ(out_, (std::vector<Out>{{1011, 0}, {1001, 1}, {1002, 1}}));
}

TEST_F(Processor, BadDatagramsAreLoggedUpToALimitPerPeriodAndTheRestCounted) {
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  feed(p, {1000, "\0\x07\0\0"s});
  feed(p, {1000, V9().raw("\0\x01\0\0"s).bytes()});
  EXPECT_EQ(lines_,
            (std::vector<common::LogLine>{
                {common::Level::kError, "Unsupported NetFlow version 7, ignoring the packet"},
                {common::Level::kError,
                 "malformed v9 datagram: flowset length 0 at offset 20 from ('192.0.2.7', "
                 "2055), ignoring the packet"}}));
  for (int i = 0; i < 25; ++i) feed(p, {1001, "\0\x08\0\0"s});
  EXPECT_EQ(lines_.size(), DatagramProcessor::kBadDatagramLines);
  clock_.set(1009.9);
  EXPECT_FALSE(p.report_due());
  clock_.set(1010);
  ASSERT_TRUE(p.report_due());
  EXPECT_EQ(
      p.report_drops({}),
      (std::vector<common::LogLine>{{common::Level::kError,
                                     "Ignored 7 more datagrams that could not be decoded since the "
                                     "last report"}}));
  EXPECT_FALSE(p.report_due());
  // Counted, every one, whether its line was written or not.
  EXPECT_EQ(counts_.drops(DropCause::kUnsupportedVersion), 26u);
  EXPECT_EQ(counts_.drops(DropCause::kMalformed), 1u);
  EXPECT_EQ(counts_.dropped_of, (std::map<std::string, std::uint64_t>{{"192.0.2.7", 27}}));
  lines_.clear();
  feed(p, {1011, "\0\x08\0\0"s});  // a new period: written again
  EXPECT_EQ(lines_,
            (std::vector<common::LogLine>{
                {common::Level::kError, "Unsupported NetFlow version 8, ignoring the packet"}}));
}

// What the exporters' sequence numbers say goes to the counts, per exporter, and the streams
// followed with it: v9 counts datagrams, so 11 to 14 never came.
TEST_F(Processor, SequenceGapsAndStreamsAreCounted) {
  const auto numbered = [](std::uint32_t sequence) {
    std::string d = kTemplate;
    for (int i = 0; i < 4; ++i) d[12 + i] = static_cast<char>(sequence >> (24 - 8 * i));
    return d;
  };
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  feed(p, {1000, numbered(10)});
  feed(p, {1001, numbered(15)});
  feed(p, {1002, numbered(16)});
  feed(p, {1003, numbered(7), std::nullopt, false, "192.0.2.8"});
  EXPECT_EQ(out_.size(), 4u);
  EXPECT_EQ(counts_.lost_of, (std::map<std::string, std::int64_t>{{"192.0.2.7", 4}}));
  EXPECT_EQ(counts_.streams(), 2u);
}

// Report periods run on the steady clock: after the system's time steps back, the next report
// comes a period later as usual, and with it the line limits start again.
TEST_F(Processor, AStepBackOfTheSystemTimeDoesNotHoldUpReports) {
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  for (std::size_t i = 0; i <= DatagramProcessor::kBadDatagramLines; ++i)
    feed(p, {1000, "\0\x08\0\0"s});
  EXPECT_EQ(lines_.size(), DatagramProcessor::kBadDatagramLines);
  clock_.set(1000 - 3600);  // an hour back; the steady time stays
  EXPECT_FALSE(p.report_due());
  clock_.advance(DatagramProcessor::kDropReportSeconds);
  ASSERT_TRUE(p.report_due());
  EXPECT_EQ(p.report_drops({2, 0}).size(), 2u);  // the kernel's drops and the suppressed line
  lines_.clear();
  feed(p, {clock_.now(), "\0\x08\0\0"s});
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_FALSE(p.report_due());
}

// A new template releases only what waits for templates of its exporter and Source ID.
TEST_F(Processor, ANewTemplateReleasesOnlyItsOwnScope) {
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  feed(p, {1000, kData, std::nullopt, false, "192.0.2.1"});
  feed(p, {1000, V9(7).flowset(256, "\0\0\0\x07"s).bytes(), std::nullopt, false, "192.0.2.1"});
  feed(p, {1000, kData, std::nullopt, false, "192.0.2.2"});
  EXPECT_EQ(p.parked(), 3u);
  feed(p, {1001, kTemplate, std::nullopt, false, "192.0.2.2"});
  EXPECT_EQ(out_, (std::vector<Out>{{1001, 0}, {1000, 1}}));
  EXPECT_EQ(p.parked(), 2u);
  feed(p, {1002, V9(7).templates(256, {{1, 4}}).bytes(), std::nullopt, false, "192.0.2.1"});
  EXPECT_EQ(p.parked(), 1u);  // source 0 of 192.0.2.1 still waits
  EXPECT_EQ(out_.size(), 4u);
}

// One exporter that parks without end loses its own oldest, never another's.
TEST_F(Processor, ParkedBytesAreBoundedPerExporterAndInAll) {
  const std::size_t one = datagram_bytes(RawPacket{0, {"192.0.2.1", 2055}, DatagramBytes(kData)});
  ProcessorLimits limits;
  limits.parked_bytes_per_exporter = 3 * one;
  limits.parked_bytes = 5 * one;
  DatagramProcessor p(clock_, limits, counts_);
  feed(p, {1000, kData, std::nullopt, false, "192.0.2.1"});
  feed(p, {1000, kData, std::nullopt, false, "192.0.2.2"});
  for (int i = 1; i <= 10; ++i) feed(p, {1000.0 + i, kData, std::nullopt, false, "192.0.2.9"});
  EXPECT_EQ(p.parked(), 5u);
  EXPECT_EQ(p.parked_bytes(), 5 * one);
  feed(p, {1011, kTemplate, std::nullopt, false, "192.0.2.9"});
  EXPECT_EQ(out_, (std::vector<Out>{{1011, 0}, {1008, 1}, {1009, 1}, {1010, 1}}));
  EXPECT_EQ(p.parked(), 2u);  // the other two exporters' datagrams are still there
  clock_.set(1020);
  EXPECT_EQ(p.report_drops({}),
            (std::vector<common::LogLine>{
                {common::Level::kWarning,
                 "Dropped 7 parked v9 datagrams since the last report: too many "
                 "waiting for templates"}}));
}

// A parked datagram may wait an hour: it leaves the pool's reserve, whose slabs serve the input
// queue's brief stays, and is decoded from its copy once its template comes.
TEST_F(Processor, ParkedDatagramsLeaveThePoolsReserve) {
  DatagramPool& pool = DatagramPool::shared();
  pool.reserve(SlabReserve::kSlab);  // the first call in this process sets it aside
  ASSERT_TRUE(pool.holds_reserved(DatagramBytes(kData).data()));
  const std::size_t taken = pool.reserve_taken_bytes();
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  feed(p, {1000, kData});
  EXPECT_EQ(p.parked(), 1u);
  EXPECT_EQ(pool.reserve_taken_bytes(), taken);
  feed(p, {1001, kTemplate});
  EXPECT_EQ(out_, (std::vector<Out>{{1001, 0}, {1000, 1}}));
}

TEST_F(Processor, LinesAboutOldDatagramsAreLimitedAndForgottenTemplatesReported) {
  ProcessorLimits limits;
  limits.templates.templates_per_exporter = 1;
  DatagramProcessor p(clock_, limits, counts_);
  for (int i = 0; i < 25; ++i) feed(p, {1000, kData, 1001 + PACKET_TIMEOUT});
  EXPECT_EQ(lines_.size(), DatagramProcessor::kBadDatagramLines);
  feed(p, {5000, V9().templates(256, {{1, 4}}).templates(257, {{1, 4}}).bytes()});
  EXPECT_EQ(p.report_drops({}),
            (std::vector<common::LogLine>{
                {common::Level::kWarning,
                 "Forgot 1 templates since the last report: too many for their exporter or in all"},
                {common::Level::kWarning,
                 "Dropped 5 more old and undecodable v9 ExportPackets since the last report"}}));
}

// A sender whose every other datagram shows an earlier boot: each is a restart, and the lines
// about them are limited like the others.
TEST_F(Processor, LinesAboutRestartsAreLimited) {
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  const std::size_t restarts = DatagramProcessor::kBadDatagramLines + 7;
  for (std::uint32_t i = 0; i < 2 * restarts + 1; ++i) {
    std::string header;  // a version 9 header and nothing after it
    test_support::put16(header, 9);
    test_support::put16(header, 0);
    test_support::put32(header, i % 2 ? 1000 + i : 100'000'000 + i);  // uptime, ms
    test_support::put32(header, 1'700'000'000 + i);                   // seconds
    test_support::put32(header, i);                                   // sequence
    test_support::put32(header, 0);                                   // source ID
    feed(p, {1000, header});
  }
  const auto restart_lines = std::count_if(
      lines_.begin(), lines_.end(),
      [](const common::LogLine& l) { return l.text.find(") restarted: ") != std::string::npos; });
  EXPECT_EQ(static_cast<std::size_t>(restart_lines), DatagramProcessor::kBadDatagramLines);
  EXPECT_EQ(
      p.report_drops({}),
      (std::vector<common::LogLine>{{common::Level::kInfo,
                                     "Noticed 7 more exporter restarts since the last report: the "
                                     "templates sent before each are forgotten"}}));
}

// `datagram` (version 9) with the exporter's clock set: uptime and export time.
std::string with_clock(std::string datagram, std::uint32_t uptime_ms, std::uint32_t secs) {
  std::string clock;
  test_support::put32(clock, uptime_ms);
  test_support::put32(clock, secs);
  return datagram.replace(4, 8, clock);
}

// The exporters' clocks and announced sampling are kept with the templates: after flowtap's own
// restart, an exporter that rebooted meanwhile is noticed at its first datagram (its old
// templates are not used for the new layouts), and one that did not keeps its sampling.
TEST_F(Processor, RestartsAndSamplingAreFollowedAcrossACollectorRestart) {
  constexpr std::uint32_t kDay = 86'400'000, kSecs = 1'700'000'000;
  store::SavedState kept;
  {
    DatagramProcessor first(clock_, ProcessorLimits{}, counts_);
    const std::string setup = V9(7)
                                  .templates(256, {{1, 4}})
                                  .options(257, {{1, 4}}, {{34, 4}})
                                  .flowset(257, "\0\0\0\x01\0\0\0\x64"s)
                                  .bytes();
    ASSERT_TRUE(first
                    .process(RawPacket{
                        1000, {"192.0.2.7", 2055}, DatagramBytes(with_clock(setup, kDay, kSecs))})
                    .exported);
    kept = store::SavedState{first.templates_to_save(), first.take_parked()};
  }
  const std::string data = V9(7).flowset(256, "\0\0\0\x2a"s).bytes();
  const auto fresh = [&] {
    auto p = std::make_unique<DatagramProcessor>(clock_, ProcessorLimits{}, counts_);
    p->restore(kept);
    return p;
  };
  auto went_on = fresh();
  Processed same_boot = went_on->process(RawPacket{
      2000, {"192.0.2.7", 2055}, DatagramBytes(with_clock(data, kDay + 600'000, kSecs + 600))});
  ASSERT_TRUE(same_boot.exported);
  ASSERT_EQ(same_boot.exported->export_packet.flows.size(), 1u);
  const decoder::FieldValue* interval =
      same_boot.exported->export_packet.flows[0].find("SAMPLING_INTERVAL");
  ASSERT_NE(interval, nullptr);
  EXPECT_EQ(std::get<std::uint64_t>(*interval), 100u);

  auto rebooted = fresh();
  Processed after_reboot = rebooted->process(
      RawPacket{2000, {"192.0.2.7", 2055}, DatagramBytes(with_clock(data, 90'000, kSecs + 600))});
  EXPECT_FALSE(after_reboot.exported);
  EXPECT_EQ(rebooted->parked(), 1u);
  ASSERT_FALSE(after_reboot.lines.empty());
  EXPECT_EQ(after_reboot.lines[0].text,
            "The exporter 192.0.2.7 (source ID 7) restarted: the templates it sent before are "
            "forgotten");
}

TEST_F(Processor, DebugLinesAreNotMadeBelowTheThreshold) {
  common::log::set_threshold(common::Level::kInfo);
  DatagramProcessor p(clock_, ProcessorLimits{}, counts_);
  feed(p, {1000, kData});
  feed(p, {1001, kTemplate});
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(out_.size(), 2u);
}

}  // namespace
}  // namespace collector
