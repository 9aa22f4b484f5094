#include "collector/netflow_listener.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "collector/collector_metrics.h"
#include "common/logger.h"
#include "tests/support/console_lines.h"
#include "tests/support/fake_clock.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/process.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace collector {
namespace {

using namespace std::string_literals;
using test_support::Ipfix;
using test_support::UdpSender;
using test_support::V9;

class Listener : public ::testing::Test {
 protected:
  void SetUp() override { common::log::set_threshold(common::Level::kDebug); }
  void TearDown() override { common::log::set_threshold(common::Level::kInfo); }
  // The log lines written since the last call.
  std::string output() {
    out_ += lines_.take_out();
    return std::exchange(out_, {});
  }
  // Waits half a minute at most until `text` has been written; output() still returns it.
  bool written(const std::string& text) {
    return test_support::wait_until([&] {
      out_ += lines_.take_out();
      return out_.find(text) != std::string::npos;
    });
  }
  // Waits `seconds` at most until the intake has read `count` more datagrams than `before`.
  static bool received(std::uint64_t before, std::uint64_t count, double seconds = 30) {
    return test_support::wait_until(
        [&] { return collector_metrics().datagrams_received.value() - before >= count; }, seconds);
  }
  // Waits for the next export, failing the test after half a minute.
  ReceivedExport next(NetFlowListener& l) {
    auto e = l.get(true, 30.0);
    if (!e) throw std::runtime_error("no export within 30 seconds");
    return std::move(*e);
  }
  test_support::ConsoleLines lines_;
  std::string out_;  // taken from lines_, not yet returned by output()
  test_support::FakeClock clock_;
};

const std::string kTemplate = V9().templates(256, {{1, 4}}).bytes();
const std::string kData = V9().flowset(256, "\0\0\0\x2a"s).bytes();

TEST_F(Listener, ParkedDatagramIsDecodedAfterItsTemplateWithItsFirstReceiptTime) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender sender;
  sender.send(l.port(), kData);
  ASSERT_TRUE(written("Failed to decode a v9 ExportPacket"));  // parked
  EXPECT_FALSE(l.get(false));
  clock_.set(1005);
  sender.send(l.port(), kTemplate);
  const ReceivedExport first = next(l);
  const ReceivedExport parked = next(l);
  EXPECT_EQ(first.ts, 1005);
  EXPECT_TRUE(first.export_packet.flows.empty());
  EXPECT_EQ(parked.ts, 1000);
  EXPECT_EQ(parked.client.port, sender.port());
  ASSERT_EQ(parked.export_packet.flows.size(), 1u);
  l.stop();
  l.join();
  const std::string out = output();
  const auto failed = out.find(
      "Failed to decode a v9 ExportPacket - will re-attempt when a new template is discovered");
  const auto received =
      out.find("Received new template(s)\nWill re-attempt to decode 1 old v9 ExportPackets");
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_NE(received, std::string::npos) << out;
  EXPECT_LT(failed, received);
  // Once for each datagram received: the parked one's line is not written again on its retry.
  const std::string data_line =
      "Received 28 bytes of data from ('127.0.0.1', " + std::to_string(sender.port()) + ")";
  EXPECT_EQ(test_support::count_of(out, data_line), 1u) << out;
}

TEST_F(Listener, BadDatagramsAreLoggedAndLaterOnesDecoded) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender sender;
  sender.send(l.port(), "\0\x07\0\0"s);
  sender.send(l.port(), V9().raw("\0\x01\0\0"s).bytes());
  sender.send(l.port(), kTemplate);
  EXPECT_TRUE(next(l).export_packet.contains_new_templates);
  l.stop();
  l.join();
  const std::string out = output();
  EXPECT_NE(out.find("Unsupported NetFlow version 7, ignoring the packet"), std::string::npos)
      << out;
  EXPECT_NE(out.find("malformed v9 datagram: flowset length 0 at offset 20 from ('127.0.0.1', "),
            std::string::npos)
      << out;
}

TEST_F(Listener, AFloodOfBadDatagramsIsLoggedInPartAndCounted) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender sender;
  for (int i = 0; i < 25; ++i) sender.send(l.port(), "\0\x07\0\0"s);
  sender.send(l.port(), kTemplate);
  next(l);
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // processing waits for the next datagram
  clock_.set(1011);                         // the next report period: that wait ends
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // it has reported and waits again
  sender.send(l.port(), "\0\x08\0\0"s);
  ASSERT_TRUE(written("Unsupported NetFlow version 8, ignoring the packet"));
  l.stop();
  l.join();
  const std::string out = output();
  EXPECT_EQ(test_support::count_of(out, "ignoring the packet"), 21u) << out;
  EXPECT_NE(out.find("Ignored 5 more datagrams that could not be decoded since the last report\n"),
            std::string::npos);
  EXPECT_NE(out.find("Unsupported NetFlow version 8, ignoring the packet"), std::string::npos);
}

TEST_F(Listener, FullOutputHoldsDecodingBackWithoutLosingExports) {
  ListenerLimits limits;
  limits.output = 1;
  NetFlowListener l("127.0.0.1", 0, clock_, limits);
  l.start();
  UdpSender sender;
  const std::string record(48, '\x01');
  for (unsigned count = 1; count <= 3; ++count) {
    sender.send(l.port(), test_support::legacy(5, count, std::string(8, '\0'), record));
  }
  // Decoding waits for room, and its waits run out more than once.
  for (int wait = 0; wait < 3; ++wait) {
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(0.5);
  }
  for (std::size_t count = 1; count <= 3; ++count)
    EXPECT_EQ(next(l).export_packet.flows.size(), count);
  l.stop();
  l.join();
}

TEST_F(Listener, TwoExportersWithTheSameTemplateIdDecodeTheirOwnLayouts) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender a("127.0.0.2"), b("127.0.0.3");
  a.send(l.port(), V9().templates(256, {{1, 4}}).bytes());
  b.send(l.port(), V9().templates(256, {{2, 2}, {4, 1}, {5, 1}}).bytes());
  next(l);
  next(l);
  a.send(l.port(), V9().flowset(256, "\0\0\x01\0"s).bytes());
  b.send(l.port(), V9().flowset(256, "\0\x07\x11\x08"s).bytes());
  for (int i = 0; i < 2; ++i) {
    const ReceivedExport e = next(l);
    ASSERT_EQ(e.export_packet.flows.size(), 1u);
    const auto& flow = e.export_packet.flows[0];
    if (e.client.host == "127.0.0.2") {
      EXPECT_EQ(std::get<std::uint64_t>(*flow.find("IN_BYTES")), 256u);
      EXPECT_EQ(flow.data.size(), 1u);
    } else {
      EXPECT_EQ(e.client.host, "127.0.0.3");
      EXPECT_EQ(std::get<std::uint64_t>(*flow.find("IN_PKTS")), 7u);
      EXPECT_EQ(std::get<std::uint64_t>(*flow.find("SRC_TOS")), 8u);
    }
  }
  l.stop();
  l.join();
}

TEST_F(Listener, IpfixDataIsParkedUntilItsTransportSessionSendsTheTemplate) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender a, b;  // one address, two ports: two transport sessions
  a.send(l.port(), Ipfix().set(256, "\0\0\0\x2a"s).bytes());
  ASSERT_TRUE(written("Failed to decode a v9 ExportPacket"));  // parked
  b.send(l.port(), Ipfix().templates(256, {{1, 4}}).bytes());  // not a's template
  EXPECT_TRUE(next(l).export_packet.flows.empty());
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // processing has nothing more to do
  EXPECT_FALSE(l.get(false));
  a.send(l.port(), Ipfix().templates(256, {{1, 4}}).bytes());
  EXPECT_EQ(next(l).export_packet.header.version, 10);
  const ReceivedExport parked = next(l);
  EXPECT_EQ(parked.client.port, a.port());
  ASSERT_EQ(parked.export_packet.flows.size(), 1u);
  EXPECT_EQ(std::get<std::uint64_t>(*parked.export_packet.flows[0].find("IN_BYTES")), 42u);
  l.stop();
  l.join();
  EXPECT_NE(output().find("Will re-attempt to decode 1 old v9 ExportPackets"), std::string::npos);
}

TEST_F(Listener, DatagramsBeforeStartWaitAndIdleStopJoinsPromptly) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  const std::uint64_t received_before = collector_metrics().datagrams_received.value();
  UdpSender sender;
  sender.send(l.port(), kTemplate);
  ASSERT_TRUE(received(received_before, 1));  // in the input queue, not decoded yet
  l.start();
  EXPECT_TRUE(next(l).export_packet.contains_new_templates);
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // idle: processing waits for a datagram
  const auto begun = std::chrono::steady_clock::now();
  l.stop();
  l.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  // The stop ends processing's wait, without the clock moving (else the join would never end), and
  // intake's poll within half a second: the bound leaves a busy machine room.
  EXPECT_LT(seconds, 10);
  EXPECT_NE(output().find("Shutting down the NetFlow listener"), std::string::npos);
}

TEST_F(Listener, TakenPortFailsAtConstructionAfterTheStartLine) {
  NetFlowListener first("127.0.0.1", 0, clock_);
  try {
    NetFlowListener second("127.0.0.1", first.port(), clock_);
    ADD_FAILURE() << "second bind succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos) << e.what();
  }
  EXPECT_THROW(NetFlowListener("127.0.0.1", 70000, clock_), std::runtime_error);
  EXPECT_THROW(NetFlowListener("no-such-host.invalid", 0, clock_), std::runtime_error);
  const std::string out = output();
  EXPECT_NE(out.find("Starting the NetFlow listener on 127.0.0.1:" + std::to_string(first.port())),
            std::string::npos);
}

TEST_F(Listener, OversizedDatagramIsDroppedNotCut) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender sender;
  sender.send(l.port(), V9().templates(256, {{1, 4}}).raw(std::string(9000, '\0')).bytes());
  sender.send(l.port(), kTemplate);
  EXPECT_TRUE(next(l).export_packet.contains_new_templates);
  l.stop();
  l.join();
  EXPECT_NE(output().find("Dropping a datagram of 9032 bytes from ('127.0.0.1', "),
            std::string::npos);
}

// Under a flood the input queue fills and drops its oldest datagrams; their blocks are reused for
// the next, so the intake takes hardly any memory from the heap past what the queue holds.
TEST_F(Listener, AFullInputQueueReusesTheBlocksOfWhatItDrops) {
  common::log::set_threshold(common::Level::kInfo);  // no line per datagram
  ListenerLimits limits;
  limits.input_bytes = limits.input_bytes_per_exporter = 256u << 10;
  NetFlowListener l("127.0.0.1", 0, clock_, limits);  // not started: nothing leaves the queue
  const std::size_t heap_before = DatagramPool::shared().heap_blocks();
  const std::uint64_t received_before = collector_metrics().datagrams_received.value();
  const auto read = [&] {
    return collector_metrics().datagrams_received.value() - received_before;
  };
  UdpSender sender;
  const std::string datagram(1000, 'j');
  for (int i = 0; i < 3000; ++i) {
    sender.send(l.port(), datagram);
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  received(received_before, 3000, 15);  // the kernel may drop some: the check below says how many
  const std::size_t held = limits.input_bytes / (1024 + sizeof(RawPacket));
  ASSERT_GT(read(), 4 * held) << "too few datagrams read to show reuse";
  EXPECT_LE(l.left_behind().datagrams, held);
  // What the queue holds, and two batches of reads (64 each) ahead of its drops.
  EXPECT_LE(DatagramPool::shared().heap_blocks() - heap_before, held + std::size_t{2} * 64)
      << read() << " datagrams read";
}

// The nice values of this process's threads.
std::vector<int> thread_nice_values() {
  std::vector<int> values;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream after_name(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 0; i < 17 && after_name >> field; ++i) {  // state is field 3, nice field 19
    }
    values.push_back(std::stoi(field));
  }
  return values;
}

// Under CPU contention the intake thread must win over decoding and storing, or the kernel drops
// datagrams before they are read; where the system does not allow it, the listener says so.
TEST_F(Listener, IntakeThreadRunsAtRaisedPriorityOrSaysWhyNot) {
  rlimit nice_limit{};
  getrlimit(RLIMIT_NICE, &nice_limit);
  const bool allowed = geteuid() == 0 || nice_limit.rlim_cur >= 30;  // 20 - (-10)
  const auto raised = [] {
    const std::vector<int> values = thread_nice_values();
    return std::count(values.begin(), values.end(), -10);
  };
  EXPECT_EQ(raised(), 0);
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender sender;
  sender.send(l.port(), kTemplate);
  EXPECT_TRUE(next(l).export_packet.contains_new_templates);
  if (allowed) {
    EXPECT_EQ(raised(), 1);
  }
  l.stop();
  l.join();
  EXPECT_EQ(output().find("The intake thread keeps its priority") == std::string::npos, allowed);
}

// The intake lets datagrams gather in the socket between reads: what the socket holds when the
// stop comes was received before it, and is decoded and delivered, none left behind uncounted.
TEST_F(Listener, StopDeliversWhatTheSocketHolds) {
  NetFlowListener l("127.0.0.1", 0, clock_);
  l.start();
  UdpSender sender;
  sender.send(l.port(), kTemplate);
  EXPECT_TRUE(next(l).export_packet.contains_new_templates);
  constexpr int kSent = 300;
  for (int i = 0; i < kSent; ++i) sender.send(l.port(), kData);
  l.stop();
  int delivered = 0;
  try {
    while (auto e = l.get(true, 5.0)) delivered += static_cast<int>(e->export_packet.flows.size());
  } catch (const common::QueueClosed&) {  // everything delivered
  }
  l.join();
  EXPECT_EQ(delivered, kSent);
}

}  // namespace
}  // namespace collector
