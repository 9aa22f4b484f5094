// IPFIX over TCP and TLS through the whole listener: real connections on loopback, the messages
// decoded by the processing thread and taken as the export loop takes them.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "collector/collector_metrics.h"
#include "collector/exporter_figures.h"
#include "collector/netflow_listener.h"
#include "common/logger.h"
#include "metrics/registry.h"
#include "tests/support/console_lines.h"
#include "tests/support/fake_clock.h"
#include "tests/support/http_stub.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/process.h"
#include "tests/support/stream_sender.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace collector {
namespace {

using namespace std::string_literals;
using test_support::Ipfix;
using test_support::StreamSender;

// Template 256: sourceIPv4Address (8) and octetDeltaCount (1); a data record of it.
const std::string kTemplate = Ipfix().templates(256, {{8, 4}, {1, 4}}).bytes();
std::string record(std::uint32_t bytes) {
  std::string r = "\xc0\x00\x02\x07"s;
  test_support::put32(r, bytes);
  return r;
}
std::string data(std::uint32_t bytes, int records = 1) {
  std::string body;
  for (int i = 0; i < records; ++i) body += record(bytes);
  return Ipfix().set(256, body).bytes();
}

double total(const std::string& name, const metrics::Labels& labels = {}) {
  return metrics::Registry::global().total(name, labels);
}

// The datagrams and messages received from `exporter`, as its figures line says.
std::uint64_t received(const std::string& exporter) {
  for (const std::string& line : exporter_figures().lines()) {
    if (line.rfind("Exporter " + exporter + ": ", 0) == 0)
      return std::stoull(line.substr(line.find(": ") + 2));
  }
  return 0;
}

// The CPU time this process (the listener's threads among them) has taken, in seconds.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

class TcpIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    common::log::set_threshold(common::Level::kDebug);
    // As flowtap's main does: a peer gone while the listener writes (a TLS handshake) is an
    // error of that write, not the end of the process.
    signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override { common::log::set_threshold(common::Level::kInfo); }

  std::unique_ptr<NetFlowListener> listen(TcpIntakeSettings tcp = {}, ListenerLimits limits = {},
                                          ExporterFilter allowed = {}) {
    if (!tcp.port) tcp.port = 0;
    auto l =
        std::make_unique<NetFlowListener>("127.0.0.1", 0, clock_, limits, std::move(allowed), tcp);
    l->start();
    return l;
  }
  static std::uint16_t tcp_port(const NetFlowListener& l) { return l.tcp_port().value(); }
  ReceivedExport next(NetFlowListener& l) {
    auto e = l.get(true, 30.0);
    if (!e) throw std::runtime_error("no export within 30 seconds");
    return std::move(*e);
  }
  // The octetDeltaCount of each flow of the next export.
  std::vector<std::uint64_t> next_bytes(NetFlowListener& l) {
    std::vector<std::uint64_t> out;
    for (const auto& flow : next(l).export_packet.flows)
      out.push_back(std::get<std::uint64_t>(*flow.find("IN_BYTES")));
    return out;
  }
  bool written(const std::string& text) {
    return test_support::wait_until([&] {
      out_ += lines_.take_out();
      return out_.find(text) != std::string::npos;
    });
  }
  test_support::ConsoleLines lines_;
  std::string out_;
  test_support::FakeClock clock_;
};

// A message whose Length is the largest there is, 65535: 1023 records of template 300 (64 bytes
// each: a counter, and an enterprise element without a column) and 43 bytes of padding.
std::string largest_message() {
  std::string body;
  for (int i = 0; i < 1023; ++i) {
    body += "\0\0\0\x05"s;
    body += std::string(60, 'e');
  }
  body += std::string(43, '\0');
  return Ipfix().set(300, body).bytes();
}

TEST_F(TcpIntake, EachMessageIsOneExportOfItsConnectionHoweverTheStreamIsCut) {
  const std::string big_template = Ipfix().templates(300, {{1, 4}, {100, 60, 29305}}).bytes();
  const std::string largest = largest_message();
  ASSERT_EQ(largest.size(), 65535u);
  const struct {
    const char* name;
    std::vector<std::string> writes;  // sent one by one, a pause between
    std::vector<std::size_t> flows;   // of each export, in order
  } cases[] = {
      {"messages joined in one write", {kTemplate + data(1) + data(2, 3)}, {0, 1, 3}},
      {"a message split over writes",
       {kTemplate.substr(0, 3), kTemplate.substr(3, 20),
        kTemplate.substr(23) + data(5).substr(0, 9), data(5).substr(9)},
       {0, 1}},
      {"a message of 65535 bytes",
       {big_template, largest.substr(0, 30000), largest.substr(30000)},
       {0, 1023}},
  };
  auto l = listen();
  for (const auto& t : cases) {
    StreamSender sender(tcp_port(*l));
    for (const std::string& w : t.writes) {
      ASSERT_EQ(sender.send(w), w.size()) << t.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (std::size_t flows : t.flows) {
      const ReceivedExport e = next(*l);
      EXPECT_EQ(e.export_packet.flows.size(), flows) << t.name;
      EXPECT_EQ(e.client.host, "127.0.0.1") << t.name;
      EXPECT_EQ(e.client.port, sender.port()) << t.name;
    }
  }
  EXPECT_NE(exporter_figures().render().find(
                "flowtap_exporter_info{exporter=\"127.0.0.1\",protocol=\"IPFIX/TCP\"} 1"),
            std::string::npos);
  l->stop();
  l->join();
}

// RFC 7011 10.4: templates belong to their connection. Two connections of one exporter give
// template 256 two layouts; a withdrawal applies to its connection alone; a connection that
// closes takes its templates, and its messages still parked for one, with it.
TEST_F(TcpIntake, TemplatesBelongToTheirConnectionAndEndWithIt) {
  auto l = listen();
  StreamSender a(tcp_port(*l)), b(tcp_port(*l));
  a.send(kTemplate);
  b.send(Ipfix().templates(256, {{1, 4}}).bytes());  // only a counter
  next(*l);
  next(*l);
  a.send(data(7));
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{7});
  b.send(Ipfix().set(256, "\0\0\0\x09"s).bytes());
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{9});
  b.send(Ipfix().withdraw(2, 256).bytes() + Ipfix().set(256, "\0\0\0\x0a"s).bytes());
  next(*l);                                  // the withdrawal
  ASSERT_TRUE(written("Failed to decode"));  // b's data waits for a template
  a.send(data(8));                           // a's template is untouched
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{8});

  const double no_template = total("flowtap_datagrams_dropped_total", {{"cause", "no_template"}});
  b.close();  // its parked message can never be decoded now
  ASSERT_TRUE(test_support::wait_until([&] {
    return total("flowtap_datagrams_dropped_total", {{"cause", "no_template"}}) == no_template + 1;
  }));
  a.close();
  StreamSender c(tcp_port(*l));  // a new connection knows no template, whatever came before
  c.send(data(11));
  c.send(kTemplate);
  next(*l);
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{11});  // released by its own template
  l->stop();
  l->join();
}

TEST_F(TcpIntake, AStreamThatIsNotIpfixIsClosedCountedAndReported) {
  std::string v9 = data(1);
  v9[1] = 9;
  const struct {
    const char* name;
    std::string sent;
    bool closes;  // by flowtap, at once
    std::string line;
  } cases[] = {
      {"version 9", kTemplate + v9, true, "a message of version 9, not 10"},
      {"Length below 16", kTemplate + Ipfix().message_length(12).bytes(), true,
       "a message Length of 12, below the header's 16"},
      {"a stream that ends inside a message", kTemplate + data(1).substr(0, 20), false,
       "the stream ended inside a message (20 of 28 bytes)"},
  };
  auto l = listen();
  StreamSender good(tcp_port(*l));
  for (const auto& t : cases) {
    const double before = total("flowtap_tcp_connections_closed_total", {{"cause", "malformed"}});
    {
      StreamSender bad(tcp_port(*l));
      bad.send(t.sent);
      EXPECT_TRUE(next(*l).export_packet.contains_new_templates) << t.name;
      EXPECT_EQ(bad.closed_by_peer(t.closes ? 30 : 0.2), t.closes) << t.name;
    }
    ASSERT_TRUE(written("Closing the IPFIX connection from ('127.0.0.1', ")) << t.name;
    EXPECT_NE(out_.find(t.line), std::string::npos) << t.name << out_;
    ASSERT_TRUE(test_support::wait_until([&] {
      return total("flowtap_tcp_connections_closed_total", {{"cause", "malformed"}}) == before + 1;
    })) << t.name;
    out_.clear();
  }
  good.send(kTemplate + data(3));  // the other connection goes on
  next(*l);
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{3});
  l->stop();
  l->join();
}

// On "::" the TCP port takes both families, as the UDP socket does, and an IPv4 exporter keeps
// its IPv4 name.
TEST_F(TcpIntake, OnTheDualStackAddressBothFamiliesConnect) {
  TcpIntakeSettings tcp;
  tcp.port = 0;
  NetFlowListener l("::", 0, clock_, {}, {}, tcp);
  l.start();
  for (const char* host : {"127.0.0.1", "::1"}) {
    StreamSender sender(tcp_port(l), std::nullopt, host);
    sender.send(kTemplate);
    const ReceivedExport e = next(l);
    EXPECT_EQ(e.client.host, std::string(host) == "::1" ? "::1" : "127.0.0.1");
    EXPECT_EQ(e.client.port, sender.port());
  }
  l.stop();
  l.join();
}

TEST_F(TcpIntake, TheAllowListAndTheLimitAreCheckedAtAccept) {
  TcpIntakeSettings tcp;
  tcp.connections = 2;
  const auto refused = [](const char* cause) {
    return total("flowtap_tcp_connections_refused_total", {{"cause", cause}});
  };
  {
    auto l = listen(tcp, {}, ExporterFilter::parse("192.0.2.0/24"));
    const double before = refused("not_allowed");
    StreamSender outsider(tcp_port(*l));
    EXPECT_TRUE(outsider.closed_by_peer());
    EXPECT_EQ(refused("not_allowed"), before + 1);
    ASSERT_TRUE(written(": not in AllowedExporters"));
    l->stop();
    l->join();
  }
  auto l = listen(tcp);
  StreamSender one(tcp_port(*l)), two(tcp_port(*l));
  one.send(kTemplate);
  two.send(kTemplate);  // both are accepted before the third connects
  next(*l);
  next(*l);
  const double before = refused("limit");
  StreamSender three(tcp_port(*l));
  EXPECT_TRUE(three.closed_by_peer());
  EXPECT_EQ(refused("limit"), before + 1);
  ASSERT_TRUE(written(": TcpConnections (2) are open"));
  one.close();  // a slot is free again
  ASSERT_TRUE(test_support::wait_until([] { return total("flowtap_tcp_connections_open") == 1; }));
  StreamSender four(tcp_port(*l));
  four.send(kTemplate);
  next(*l);
  l->stop();
  l->join();
}

// One address cannot take every slot: past TcpConnectionsPerExporter its connections are
// refused, and another exporter still connects.
TEST_F(TcpIntake, OneAddressHoldsAtMostItsShareOfTheConnections) {
  TcpIntakeSettings tcp;
  tcp.connections = 4;
  tcp.connections_per_exporter = 2;
  auto l = listen(tcp);
  const double before = total("flowtap_tcp_connections_refused_total", {{"cause", "limit"}});
  StreamSender one(tcp_port(*l)), two(tcp_port(*l));
  one.send(kTemplate);
  two.send(kTemplate);
  next(*l);
  next(*l);
  StreamSender three(tcp_port(*l));
  EXPECT_TRUE(three.closed_by_peer());
  EXPECT_EQ(total("flowtap_tcp_connections_refused_total", {{"cause", "limit"}}), before + 1);
  ASSERT_TRUE(written(": TcpConnectionsPerExporter (2) are open from this address"));
  StreamSender other(tcp_port(*l), std::nullopt, "127.0.0.1", "127.0.0.2");
  other.send(kTemplate + data(3));
  next(*l);
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{3});
  one.close();  // its slot is its address's again
  ASSERT_TRUE(test_support::wait_until([] { return total("flowtap_tcp_connections_open") == 2; }));
  StreamSender four(tcp_port(*l));
  four.send(kTemplate);
  next(*l);
  l->stop();
  l->join();
}

// While the input queue is full, a connection's end cannot be queued behind its messages: the
// closed connection keeps its slot until it is, so connections that open and close again and
// again are refused at the limit instead of piling their ends up.
TEST_F(TcpIntake, AClosedConnectionHoldsItsSlotUntilItsEndIsQueued) {
  TcpIntakeSettings tcp;
  tcp.connections = 4;
  ListenerLimits limits;
  limits.output = 1;
  limits.input = 8;  // datagrams and messages
  auto l = listen(tcp, limits);
  const auto closed = [] {
    return total("flowtap_tcp_connections_closed_total", {{"cause", "peer"}});
  };
  const auto refused = [] {
    return total("flowtap_tcp_connections_refused_total", {{"cause", "limit"}});
  };
  const std::uint64_t received_before = received("127.0.0.1");
  StreamSender filler(tcp_port(*l));  // fills the queue while nothing is taken
  std::string burst = kTemplate;
  for (int i = 0; i < 100; ++i) burst += data(1);
  ASSERT_EQ(filler.send(burst), burst.size());
  // Full: one export waits to be taken, one to be put, 8 messages are queued.
  ASSERT_TRUE(test_support::wait_until([&] {
    return received("127.0.0.1") == received_before + 10;
  })) << received("127.0.0.1") - received_before;
  for (int i = 0; i < 3; ++i) {  // the other three slots
    const double before = closed();
    StreamSender churn(tcp_port(*l));
    churn.close();
    ASSERT_TRUE(test_support::wait_until([&] { return closed() == before + 1; })) << i;
  }
  const double before = refused();
  StreamSender over(tcp_port(*l));
  EXPECT_TRUE(over.closed_by_peer(10));
  EXPECT_EQ(refused(), before + 1);

  std::size_t exports = 0;  // taken again: the ends are queued, and a slot is free
  while (exports < 101) {
    next(*l);
    ++exports;
  }
  // Written by the processing thread, once it goes on.
  EXPECT_TRUE(
      written(": TcpConnections (4) are open or closing (3 wait for room in the input "
              "queue)"));
  StreamSender late(tcp_port(*l));
  late.send(kTemplate + data(5));
  next(*l);
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{5});
  l->stop();
  l->join();
}

TEST_F(TcpIntake, AConnectionIdleLongerThanTcpIdleSecondsIsClosed) {
  TcpIntakeSettings tcp;
  tcp.idle_seconds = 600;
  auto l = listen(tcp);
  StreamSender quiet(tcp_port(*l)), busy(tcp_port(*l));
  quiet.send(kTemplate);
  busy.send(kTemplate);
  next(*l);
  next(*l);
  clock_.advance(400);
  busy.send(data(1));  // busy is heard from within the idle time, quiet is not
  next(*l);
  clock_.advance(300);
  EXPECT_TRUE(quiet.closed_by_peer());
  EXPECT_FALSE(busy.closed_by_peer(0.6));
  ASSERT_TRUE(written("ended after 1 messages: idle for more than 600 s"));
  l->stop();
  l->join();
}

// One exporter over its share of the input queue is held back alone: another exporter's
// connection is still read.
TEST_F(TcpIntake, AnExporterOverItsShareIsHeldBackAloneAndTheOthersAreRead) {
  ListenerLimits limits;
  limits.output = 1;
  limits.input_bytes = 4u << 20;  // TCP may hold 2 MiB in all
  limits.input_bytes_per_exporter = 1u << 20;
  auto l = listen({}, limits);
  StreamSender flooder(tcp_port(*l), std::nullopt, "127.0.0.1", "127.0.0.2");
  const std::string message = data(1, 100);
  std::string burst = kTemplate;
  for (int i = 0; i < 20000; ++i) burst += message;
  EXPECT_LT(flooder.send(burst, 2), burst.size());  // held back at its share
  StreamSender other(tcp_port(*l), std::nullopt, "127.0.0.1", "127.0.0.3");
  std::string some = kTemplate;
  for (int i = 0; i < 200; ++i) some += message;  // 160 KB, within its own share
  EXPECT_EQ(other.send(some), some.size());
  EXPECT_TRUE(test_support::wait_until([&] { return received("127.0.0.3") == 201; }))
      << received("127.0.0.3");
  l->stop();
  l->cancel_get();  // nothing is taken: the stop gives the rest up
  l->join();
}

// A message parked for its template, released when the template comes while the exporter's
// share of the input queue is full of the connection's later messages, is decoded all the same:
// nothing read from a connection is dropped.
TEST_F(TcpIntake, AMessageReleasedByItsTemplateIsDecodedWhileTheQueueIsFull) {
  ListenerLimits limits;
  limits.output = 1;
  limits.input_bytes_per_exporter = 256u << 10;
  auto l = listen({}, limits);
  const std::string other = Ipfix().templates(300, {{1, 4}}).bytes();
  // Parked (8 KB); two exports that hold decoding up (nothing is taken yet) while the template
  // that releases the parked one, and then far more than the share and the kernel hold, come in.
  std::string stream = data(7, 1000) + other + other + kTemplate;
  constexpr int kMessages = 20000;
  for (int i = 0; i < kMessages; ++i) stream += data(1, 100);
  StreamSender sender(tcp_port(*l));
  std::size_t sent = sender.send(stream, 2);
  ASSERT_LT(sent, stream.size());  // held back: the share is full
  std::thread rest([&] { sent += sender.send(stream.substr(sent), 120); });
  std::size_t released = 0;
  std::size_t flows = 0;
  while (flows < std::size_t{kMessages} * 100) {
    for (std::uint64_t bytes : next_bytes(*l)) (bytes == 7 ? released : flows) += 1;
  }
  rest.join();
  EXPECT_EQ(released, 1000u);
  l->stop();
  l->join();
}

TEST_F(TcpIntake, AStopReadsWhatThePeersHaveSentBeforeTheConnectionsClose) {
  auto l = listen();
  StreamSender a(tcp_port(*l)), b(tcp_port(*l));
  std::string burst = kTemplate;
  for (int i = 0; i < 500; ++i) burst += data(static_cast<std::uint32_t>(i), 10);
  ASSERT_EQ(a.send(burst), burst.size());
  ASSERT_EQ(b.send(burst), burst.size());
  l->stop();
  std::size_t flows = 0;
  while (auto e = [&]() -> std::optional<ReceivedExport> {
    try {
      return l->get(true, 30.0);
    } catch (const common::QueueClosed&) {
      return std::nullopt;
    }
  }()) {
    flows += e->export_packet.flows.size();
  }
  l->join();
  EXPECT_EQ(flows, 2u * 500 * 10);
  EXPECT_TRUE(a.closed_by_peer());
}

class TlsIntake : public TcpIntake {
 protected:
  void SetUp() override {
    TcpIntake::SetUp();
    test_support::make_test_certificates(dir_.path());
  }
  std::string file(const char* name) const { return (dir_.path() / name).string(); }
  TcpIntakeSettings tls_settings(bool verify) const {
    TcpIntakeSettings tcp;
    tcp.tls_files = {file("server.pem"), file("server.key"), verify ? file("ca.pem") : ""};
    tcp.tls = TlsServer::load(tcp.tls_files);
    return tcp;
  }
  test_support::TempDir dir_;
};

// The block of a message being read counts in its exporter's share of the input queue from the
// header on: slow peers of one address, each with a 64 KiB message begun, hold that address's
// share and no more, and another exporter's connection is still read.
TEST_F(TcpIntake, SlowPeersOfOneExporterHoldOnlyItsShareAndOthersAreRead) {
  ListenerLimits limits;
  limits.input_bytes = 1u << 20;  // TCP may hold 512 KiB: 7 such blocks
  limits.input_bytes_per_exporter = 128u << 10;
  auto l = listen({}, limits);
  const std::string header = Ipfix().message_length(65535).bytes().substr(0, 16);
  std::vector<std::unique_ptr<StreamSender>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(
        std::make_unique<StreamSender>(tcp_port(*l), std::nullopt, "127.0.0.1", "127.0.0.2"));
    slow.back()->send(header + "x");
  }
  ASSERT_TRUE(test_support::wait_until([] { return total("flowtap_tcp_connections_open") == 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // their headers read
  StreamSender other(tcp_port(*l), std::nullopt, "127.0.0.1", "127.0.0.3");
  other.send(kTemplate + data(9));
  next(*l);
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{9});
  l->stop();
  l->cancel_get();  // the slow messages never end
  l->join();
}

// A peer that sends a byte now and then, and never a whole message, holds its connection no
// longer than a silent one: TcpIdleSeconds counts from the last whole message, and a message
// whose header came must be whole within 30 s.
TEST_F(TcpIntake, BytesThatMakeNoMessageDoNotKeepAConnectionOpen) {
  TcpIntakeSettings tcp;
  tcp.idle_seconds = 600;
  const std::string message = data(1);  // 28 bytes
  const struct {
    const char* name;
    std::string first, later;  // sent at once, and after `wait` seconds
    double wait, open_until, closed_after;
    const char* line;
  } cases[] = {
      {"a header that never ends", message.substr(0, 3), message.substr(3, 3), 400, 100, 300,
       "idle for more than 600 s (no whole message)"},
      {"a message that never ends", message.substr(0, 20), message.substr(20, 1), 25, 4, 2,
       "a message of 28 bytes was not whole within 30 s (21 came)"},
  };
  auto l = listen(tcp);
  for (const auto& t : cases) {
    StreamSender slow(tcp_port(*l));
    slow.send(kTemplate + t.first);
    next(*l);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read, before the clock moves
    clock_.advance(t.wait);
    slow.send(t.later);
    clock_.advance(t.open_until);
    EXPECT_FALSE(slow.closed_by_peer(0.6)) << t.name;
    clock_.advance(t.closed_after);
    EXPECT_TRUE(slow.closed_by_peer()) << t.name;
    EXPECT_TRUE(written(t.line)) << t.name;
  }
  l->stop();
  l->join();
}

// The input queue full and decoding held up (nothing takes the exports): flowtap stops reading
// the connection, and its sender is held back, while the UDP intake goes on; the paused
// connection costs no CPU meanwhile, also when TLS holds decrypted bytes of it (a TLS record
// carries some 20 of these messages); once exports are taken again, every message arrives.
TEST_F(TlsIntake, AFullQueueHoldsTheSenderBackIdleAndLosesNothing) {
  const struct {
    const char* name;
    bool tls;
  } cases[] = {{"TCP", false}, {"TLS", true}};
  for (const auto& t : cases) {
    ListenerLimits limits;
    limits.output = 1;
    limits.input_bytes = limits.input_bytes_per_exporter = 1u << 20;  // TCP may hold 512 KiB
    auto l = listen(t.tls ? tls_settings(false) : TcpIntakeSettings{}, limits);
    const double dropped = total("flowtap_datagrams_dropped_total", {{"cause", "input_full"}});
    StreamSender sender(tcp_port(*l), t.tls ? std::optional(StreamSender::Tls{}) : std::nullopt);
    sender.send(kTemplate);
    const std::string message = data(1, 100);  // 816 bytes
    std::string burst;
    constexpr int kMessages = 20000;  // 16 MB: far more than the queue and the kernel hold
    for (int i = 0; i < kMessages; ++i) burst += message;
    std::size_t sent = sender.send(burst, 2);
    EXPECT_LT(sent, burst.size()) << t.name;  // held back

    // Paused, the listener waits: over a second it takes a small part of one (a thread that
    // spins takes all of it).
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(process_cpu_seconds() - cpu_before, 0.3) << t.name;

    const std::uint64_t udp_before = received("127.0.0.2");
    test_support::UdpSender udp("127.0.0.2");
    udp.send(l->port(), kTemplate);  // the UDP intake still reads
    ASSERT_TRUE(test_support::wait_until([&] { return received("127.0.0.2") == udp_before + 1; }))
        << t.name;
    std::thread rest([&] { sent += sender.send(burst.substr(sent), 120); });
    std::size_t flows = 0;
    for (int exports = 0; exports < kMessages + 2;) {  // the two templates and every message
      const ReceivedExport e = next(*l);
      ++exports;
      flows += e.export_packet.flows.size();
    }
    rest.join();
    EXPECT_EQ(sent, burst.size()) << t.name;
    EXPECT_EQ(flows, std::size_t{kMessages} * 100) << t.name;
    EXPECT_EQ(total("flowtap_datagrams_dropped_total", {{"cause", "input_full"}}), dropped)
        << t.name;
    l->stop();
    l->join();
  }
}

TEST_F(TlsIntake, OnlyExportersWithACertificateOfTheAuthorityAreTaken) {
  const struct {
    const char* name;
    std::optional<StreamSender::Tls> client;  // nullopt: plain TCP
    const char* refusal;                      // nullptr: accepted
  } cases[] = {
      {"a certificate of the authority", StreamSender::Tls{"server.pem", "server.key"}, nullptr},
      {"no certificate", StreamSender::Tls{}, "certificate"},
      {"another authority's", StreamSender::Tls{"selfsigned.pem", "selfsigned.key"}, "certificate"},
      {"an expired one", StreamSender::Tls{"expired.pem", "expired.key"}, "certificate"},
      {"no TLS at all", std::nullopt, "handshake"},
  };
  auto l = listen(tls_settings(true));
  for (const auto& t : cases) {
    std::optional<StreamSender::Tls> client = t.client;
    if (client && !client->cert.empty())
      client = StreamSender::Tls{file(client->cert.c_str()), file(client->key.c_str())};
    const double before =
        t.refusal ? total("flowtap_tcp_connections_refused_total", {{"cause", t.refusal}}) : 0;
    StreamSender sender(tcp_port(*l), client);
    sender.send(kTemplate + data(4), 2);
    if (t.refusal == nullptr) {
      next(*l);
      EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{4}) << t.name;
      ASSERT_TRUE(written("Accepted an IPFIX connection over TLS from ('127.0.0.1', " +
                          std::to_string(sender.port()) + "): certificate subject CN=server"))
          << t.name;
    } else {
      EXPECT_TRUE(sender.closed_by_peer()) << t.name;
      ASSERT_TRUE(test_support::wait_until([&] {
        return total("flowtap_tcp_connections_refused_total", {{"cause", t.refusal}}) == before + 1;
      })) << t.name;
    }
  }
  EXPECT_FALSE(l->get(false));  // nothing of the refused came through
  EXPECT_TRUE(written("its certificate was not accepted"));
  l->stop();
  l->join();
}

// An exporter that reconnects (after a blip, say) offers the session it had; with exporters'
// certificates checked it is resumed, and the certificate it showed first is still the one named.
TEST_F(TlsIntake, AnExporterThatResumesItsSessionIsTaken) {
  const struct {
    const char* name;
    bool tls12;
  } cases[] = {{"TLS 1.2", true}, {"TLS 1.3", false}};
  auto l = listen(tls_settings(true));
  for (const auto& t : cases) {
    StreamSender::Tls client{file("server.pem"), file("server.key")};
    client.tls12 = t.tls12;
    std::string session;
    {
      StreamSender first(tcp_port(*l), client);
      first.send(kTemplate);
      next(*l);
      session = first.session();
      ASSERT_FALSE(session.empty()) << t.name;
      EXPECT_FALSE(first.resumed()) << t.name;
    }
    const double refused = total("flowtap_tcp_connections_refused_total");
    client.session = session;
    StreamSender again(tcp_port(*l), client);
    ASSERT_TRUE(again.handshake_ok()) << t.name;
    EXPECT_TRUE(again.resumed()) << t.name;
    again.send(kTemplate + data(6));
    next(*l);
    EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{6}) << t.name;
    ASSERT_TRUE(written("Accepted an IPFIX connection over TLS from ('127.0.0.1', " +
                        std::to_string(again.port()) + "): certificate subject CN=server"))
        << t.name;
    EXPECT_EQ(total("flowtap_tcp_connections_refused_total"), refused) << t.name;
  }
  l->stop();
  l->join();
}

TEST_F(TlsIntake, WithoutAnAuthorityAnyExporterIsTakenAndAStalledHandshakeEndsAfterTenSeconds) {
  auto l = listen(tls_settings(false));
  StreamSender sender(tcp_port(*l), StreamSender::Tls{});
  ASSERT_TRUE(sender.handshake_ok());
  sender.send(kTemplate);
  next(*l);
  ASSERT_TRUE(written("over TLS from ('127.0.0.1', " + std::to_string(sender.port()) +
                      "): no certificate shown"));
  const double before = total("flowtap_tcp_connections_refused_total", {{"cause", "handshake"}});
  const double accepted = total("flowtap_tcp_connections_accepted_total");
  StreamSender silent(tcp_port(*l));  // connects and never begins the handshake
  // Its 10 s count from its accept, on the test's clock: the clock moves once it is accepted.
  ASSERT_TRUE(test_support::wait_until(
      [&] { return total("flowtap_tcp_connections_accepted_total") == accepted + 1; }));
  clock_.advance(9);
  EXPECT_FALSE(silent.closed_by_peer(0.6));
  clock_.advance(2);
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(total("flowtap_tcp_connections_refused_total", {{"cause", "handshake"}}), before + 1);
  ASSERT_TRUE(written("its TLS handshake did not end within 10 s"));
  l->stop();
  l->join();
}

// Peers that never finish their handshake hold no more than a few handshakes per address, and
// never more than QueuingTcpListener::kHandshakes in all: past that, connections wait in the
// backlog (not refused) until handshakes end, and another exporter is taken meanwhile or after.
TEST_F(TlsIntake, PeersThatNeverFinishTheirHandshakeHoldOnlyAFewOfThem) {
  auto l = listen(tls_settings(true));
  const auto refused = [] {
    return total("flowtap_tcp_connections_refused_total", {{"cause", "limit"}});
  };
  const auto open = [] { return total("flowtap_tcp_connections_open"); };
  const double refused_before = refused();
  std::vector<std::unique_ptr<StreamSender>> silent;  // connect and never begin the handshake
  for (std::size_t i = 0; i < QueuingTcpListener::kHandshakesPerAddress; ++i)
    silent.push_back(std::make_unique<StreamSender>(tcp_port(*l)));
  ASSERT_TRUE(test_support::wait_until([&] { return open() == silent.size(); }));
  StreamSender one_more(tcp_port(*l));
  EXPECT_TRUE(one_more.closed_by_peer());
  EXPECT_EQ(refused(), refused_before + 1);
  ASSERT_TRUE(written(": 4 TLS handshakes from this address are under way"));
  const StreamSender::Tls client{file("server.pem"), file("server.key")};
  {
    StreamSender good(tcp_port(*l), client, "127.0.0.1", "127.0.0.2");
    ASSERT_TRUE(good.handshake_ok());
    good.send(kTemplate);
    next(*l);
  }

  // Every handshake taken, from addresses of their own.
  for (int a = 10; silent.size() < QueuingTcpListener::kHandshakes; ++a) {
    for (std::size_t i = 0; i < QueuingTcpListener::kHandshakesPerAddress; ++i) {
      silent.push_back(std::make_unique<StreamSender>(tcp_port(*l), std::nullopt, "127.0.0.1",
                                                      "127.0.0." + std::to_string(a)));
    }
  }
  ASSERT_TRUE(test_support::wait_until([&] { return open() == silent.size(); }));
  auto waiting = std::async(std::launch::async, [&] {
    StreamSender late(tcp_port(*l), client, "127.0.0.1", "127.0.0.3");
    if (late.handshake_ok()) late.send(kTemplate + data(8));
    return late.handshake_ok();
  });
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(open(), silent.size());  // not accepted
  clock_.advance(11);                // the silent handshakes time out; the waiting one is accepted
  EXPECT_TRUE(waiting.get());
  next(*l);
  EXPECT_EQ(next_bytes(*l), std::vector<std::uint64_t>{8});
  EXPECT_EQ(refused(), refused_before + 1);  // waited, not refused
  l->stop();
  l->join();
}

TEST_F(TlsIntake, AKeyFileThatOthersMayReadIsRefused) {
  const std::filesystem::path key = dir_.path() / "server.key";
  std::filesystem::permissions(key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  try {
    TlsServer::load({file("server.pem"), key.string(), ""});
    FAIL() << "loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("the private key is open to others (mode 06"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace collector
