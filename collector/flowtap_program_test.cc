// Runs the real flowtap program in a temporary working folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>

#include "tests/support/http_stub.h"
#include "tests/support/json.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/process.h"
#include "tests/support/sflow_builder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {

using test_support::http_get;

using namespace std::string_literals;
using test_support::Process;
using test_support::UdpSender;

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  close(fd);
  if (!bound) ADD_FAILURE() << "no free UDP port on the loopback address";
  return bound ? ntohs(a.sin_port) : 0;
}

std::int64_t query_int(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  sqlite3_stmt* s = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    v = sqlite3_column_int64(s, 0);
  }
  sqlite3_finalize(s);
  sqlite3_close(conn);
  return v;
}

std::string query_text(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  sqlite3_stmt* s = nullptr;
  std::string rows;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      rows += std::string(rows.empty() ? "" : " ") +
              reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(conn);
  return rows;
}

// Waits up to 30 s until a UDP socket of either family is bound to `port`: the listener's line is
// written before it binds.
bool wait_until_bound(std::uint16_t port) {
  char local[8];
  std::snprintf(local, sizeof(local), ":%04X ", port);
  return test_support::wait_until([&] {
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::ifstream in(table);
      for (std::string line; std::getline(in, line);) {
        // The local address is the second field: "  sl  local_address rem_address ...".
        std::istringstream fields(line);
        std::string slot, address;
        fields >> slot >> address;
        if ((address + " ").find(local) != std::string::npos) return true;
      }
    }
    return false;
  });
}

// A v5 datagram of `count` empty records whose header carries `sequence`.
std::string v5_datagram(std::uint32_t sequence, unsigned count) {
  std::string tail;
  test_support::put32(tail, sequence);
  tail += std::string(4, '\0');  // engine type and ID, sampling
  return test_support::legacy(5, count, tail, std::string(48, '\0'));
}

// The line that says the store is ready, with the time its check took.
const std::regex kStoreReadyLine(
    "The flow store db/pythonsqlite.db is checked and ready \\(in [0-9.]+ s\\); decoding starts");

class Flowtap : public ::testing::Test {
 protected:
  void write_config(const std::string& text) { std::ofstream(dir_.path() / "config.ini") << text; }
  void standard_setup() {
    port_ = free_udp_port();
    write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) + "\n");
    std::filesystem::create_directory(dir_.path() / "db");
  }
  int run(const std::vector<std::string>& args, std::string* out, std::string* err) {
    return test_support::run_to_end(program(), args, dir_.path(), out, err);
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {"--host", "127.0.0.1"}) {
    auto p = std::make_unique<Process>(program(), args, dir_.path());
    EXPECT_TRUE(p->wait_for_output("Starting the NetFlow listener on", 30)) << p->err();
    EXPECT_TRUE(wait_until_bound(port_));
    // The store is made ready after the socket is bound; a store that cannot be opened is
    // written about instead.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const std::string out = p->out();
          return out.find(" is checked and ready (in ") != std::string::npos ||
                 out.find("unable to open database file") != std::string::npos;
        },
        30))
        << p->out();
    return p;
  }
  std::filesystem::path db() const { return dir_.path() / "db" / "pythonsqlite.db"; }
  static std::filesystem::path program() {
    return test_support::binary_dir() / "collector" / "flowtap";
  }

  test_support::TempDir dir_;
  std::uint16_t port_ = 0;
};

TEST_F(Flowtap, SettingsAreReadBeforeTheCommandLine) {
  std::string out, err;
  EXPECT_EQ(run({"--help"}, &out, &err), 1);
  EXPECT_EQ(err, "flowtap: error: config.ini cannot be read: " +
                     std::generic_category().message(ENOENT) + "\n");
  EXPECT_EQ(out, "");
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "db"));

  write_config("[DEFAULT]\nOrganizationId = 1\n");
  EXPECT_EQ(run({"-h"}, &out, &err), 1);
  EXPECT_NE(err.find("'Port'"), std::string::npos) << err;

  write_config("[DEFAULT]\nOrganizationId = 1\nPort = 20.5\n");
  EXPECT_EQ(run({"-h"}, &out, &err), 0);
  EXPECT_NE(out.find("usage: flowtap"), std::string::npos);
  EXPECT_EQ(run({}, &out, &err), 2);
  EXPECT_NE(err.find("flowtap: error: argument --port/-p: invalid int value: '20.5'"),
            std::string::npos)
      << err;
  EXPECT_EQ(run({"--po", "1", "--bogus"}, &out, &err), 2);
  EXPECT_NE(err.find("unrecognized arguments: --bogus"), std::string::npos) << err;
}

TEST_F(Flowtap, StoresACaptureAndStopsInOrderOnInterrupt) {
  standard_setup();
  const auto capture = test_support::testdata_dir() / "captures" / "softflowd-v9-synth.pcap";
  const auto datagrams = test_support::read_pcap(capture.string());
  std::size_t flows = 0;
  std::uint64_t bytes = 0;
  std::ifstream reference(std::filesystem::path(capture).replace_extension(".jsonl"));
  for (std::string line; std::getline(reference, line);) {
    const auto json = test_support::parse_json(line);
    for (const auto& flow : json["flows"].items) {
      ++flows;
      for (const auto& f : flow.items) {
        if (f["type"].text == "1") bytes += std::stoull(f["hex"].text, nullptr, 16);
      }
    }
  }
  auto p = start({"--host", "127.0.0.1", "-p", std::to_string(port_)});
  UdpSender sender;
  for (const auto& d : datagrams) sender.send(port_, d.payload);
  // Every flow stored and its statement line written: the stop's lines come after them.
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return query_int(db(), "select count(*) from netflow_detail") >=
                   static_cast<std::int64_t>(flows) &&
               test_support::count_of(p->out(), "insert into netflow_detail") >= flows;
      },
      30));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"),
            static_cast<std::int64_t>(datagrams.size()));
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail"),
            static_cast<std::int64_t>(flows));
  EXPECT_EQ(query_int(db(), "select sum(IN_BYTES) from netflow_detail"),
            static_cast<std::int64_t>(bytes));
  EXPECT_EQ(query_int(db(),
                      "select count(*) from netflow_master where organization_id = 42 and "
                      "ip_address = '127.0.0.1' and node_id = '" +
                          std::to_string(sender.port()) + "'"),
            static_cast<std::int64_t>(datagrams.size()));
  const std::string out = p->out();
  const std::string closing =
      "Shutting down the NetFlow listener\nReceived KeyboardInterrupt, passing through\n";
  ASSERT_GE(out.size(), closing.size());
  EXPECT_EQ(out.substr(out.size() - closing.size()), closing);
}

TEST_F(Flowtap, InterruptOrTerminateWhileIdle) {
  standard_setup();
  for (const int sig : {SIGINT, SIGTERM}) {
    auto p = start();
    p->signal(sig);
    EXPECT_EQ(p->wait(30), 0);
    EXPECT_EQ(std::regex_replace(p->out(), kStoreReadyLine, "<ready>"),
              "Starting the NetFlow listener on 127.0.0.1:" + std::to_string(port_) +
                  "\n<ready>\nShutting down the NetFlow listener\nReceived KeyboardInterrupt, "
                  "passing through\n");
  }
}

TEST_F(Flowtap, TakenPortEndsTheProgram) {
  standard_setup();
  auto first = start();
  std::string out, err;
  EXPECT_NE(run({"--host", "127.0.0.1"}, &out, &err), 0);
  EXPECT_EQ(out, "Starting the NetFlow listener on 127.0.0.1:" + std::to_string(port_) + "\n");
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(30), 0);
}

// Without --host one socket takes both families: an IPv4 sender is stored under its IPv4 address,
// as when flowtap listened on IPv4 only, an IPv6 one in RFC 5952 text.
TEST_F(Flowtap, DefaultSocketTakesBothFamilies) {
  standard_setup();
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
               "\nCollectorMetricsPort = 0\nStatsSeconds = 0.2\n");
  auto p = start({"--debug"});
  EXPECT_NE(p->out().find("Starting the NetFlow listener on [::]:" + std::to_string(port_) + "\n"),
            std::string::npos)
      << p->out();
  UdpSender four("127.0.0.1"), six("::1");
  four.send(port_, v5_datagram(1, 1));
  six.send(port_, v5_datagram(1, 2));
  EXPECT_TRUE(test_support::wait_until(
      [&] { return query_int(db(), "select count(*) from netflow_detail") == 3; }));
  EXPECT_EQ(query_text(db(), "select ip_address || ' ' || node_id from netflow_master order by id"),
            "127.0.0.1 " + std::to_string(four.port()) + " ::1 " + std::to_string(six.port()));
  EXPECT_TRUE(p->wait_for_output("from ('::1', " + std::to_string(six.port()) + ")", 5));
  EXPECT_NE(p->out().find("from ('127.0.0.1', " + std::to_string(four.port()) + ")"),
            std::string::npos);
  // The figures of each exporter are what was stored of it.
  const std::string out = p->out();
  const std::string serving4 = "Serving metrics on http://127.0.0.1:";
  ASSERT_NE(out.find(serving4), std::string::npos) << out;
  const auto metrics_port =
      static_cast<std::uint16_t>(std::stoi(out.substr(out.find(serving4) + serving4.size())));
  const std::string metrics = http_get(metrics_port, "/metrics");
  for (const char* line : {
           "flowtap_exporter_datagrams_received_total{exporter=\"127.0.0.1\"} 1",
           "flowtap_exporter_datagrams_received_total{exporter=\"::1\"} 1",
           "flowtap_exporter_flows_stored_total{exporter=\"127.0.0.1\"} 1",
           "flowtap_exporter_flows_stored_total{exporter=\"::1\"} 2",
       }) {
    EXPECT_NE(metrics.find("\n" + std::string(line) + "\n"), std::string::npos) << line << metrics;
  }
  EXPECT_TRUE(p->wait_for_output("Exporter ::1: 1 datagrams received, 2 flows stored;", 5))
      << p->out();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10), 0);
}

// An address on --host listens on its own family only; AllowedExporters takes IPv6 entries. The
// datagram that must not be stored is sent first: had it been read, it would be stored first.
TEST_F(Flowtap, HostAndAllowListSelectTheFamilyAndTheExporters) {
  const struct {
    std::string host;
    std::string allowed;
    std::string stored;
  } cases[] = {
      {"::1", "", "::1"},
      {"127.0.0.1", "", "127.0.0.1"},
      {"::", "::1/128", "::1"},
      {"::", "127.0.0.0/8", "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.allowed);
    std::filesystem::remove_all(dir_.path() / "db");
    standard_setup();
    if (!c.allowed.empty()) {
      write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
                   "\nAllowedExporters = " + c.allowed + "\n");
    }
    auto p = start({"--host", c.host});
    UdpSender four("127.0.0.1"), six("::1");
    UdpSender& refused = c.stored == "::1" ? four : six;
    UdpSender& stored = c.stored == "::1" ? six : four;
    refused.send(port_, v5_datagram(1, 1));
    stored.send(port_, v5_datagram(1, 1));
    EXPECT_TRUE(test_support::wait_until(
        [&] { return query_int(db(), "select count(*) from netflow_master") >= 1; }));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(10), 0);
    EXPECT_EQ(query_text(db(), "select ip_address from netflow_master"), c.stored);
  }
}

// A --host that names no address of this machine ends flowtap with the reason; nothing is stored.
TEST_F(Flowtap, HostOfNoUsableAddressEndsTheProgram) {
  standard_setup();
  std::string out, err;
  for (const char* host : {"2001:db8::zz", "no-such-host.invalid"}) {
    EXPECT_EQ(run({"--host", host}, &out, &err), 1) << host;
    EXPECT_EQ(err.rfind(std::string("flowtap: error: --host ") + host +
                            " names no address to listen on ([Errno ",
                        0),
              0u)
        << err;
    EXPECT_EQ(out, "");
    EXPECT_FALSE(std::filesystem::exists(db()));
  }
  EXPECT_NE(run({"--host", "192.0.2.1"}, &out, &err), 0);  // an address of another machine
  EXPECT_NE(
      err.find("bind 192.0.2.1:" + std::to_string(port_) + ": Cannot assign requested address"),
      std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(db()));  // the socket is bound before the store is opened
}

// A key that neither program reads is named in a warning; keys of flowpost are not.
TEST_F(Flowtap, UnknownKeysAreWarnedAbout) {
  standard_setup();
  write_config(
      "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nAllowedExporter = 10.0.0.0/8\n"
      "EndPoint = https://x\nAuthToken = t\nEchoPayloads = no\n");
  std::string out, err;
  EXPECT_EQ(run({"--host", "no-such-host.invalid"}, &out, &err), 1);
  EXPECT_EQ(out, "config.ini: unknown key 'allowedexporter' is ignored (misspelled?)\n");
}

// Exports wait, in the bounded queues, while the database cannot be opened, and are stored once
// it can: the failure is written once at start and once while storing waits.
TEST_F(Flowtap, MissingDatabaseFolderHoldsExportsUntilItExists) {
  standard_setup();
  std::filesystem::remove(dir_.path() / "db");
  auto p = start({"--host", "127.0.0.1", "--debug"});
  UdpSender sender;
  sender.send(port_, test_support::V9().templates(256, {{1, 4}}).bytes());
  sender.send(port_, "\0\x07\0\0"s);
  sender.send(port_, test_support::V9().flowset(256, "\0\0\0\x01"s).bytes());
  EXPECT_TRUE(p->wait_for_output("Processed a v9 ExportPacket with 1 flows.", 30));
  // The folder comes once storing has failed for want of it.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return test_support::count_of(p->out(), "unable to open database file") >= 2; }, 30))
      << p->out();
  std::filesystem::create_directory(dir_.path() / "db");
  EXPECT_TRUE(p->wait_for_output("Storing resumed after", 30));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  const std::string out = p->out();
  EXPECT_EQ(test_support::count_of(out, "unable to open database file"), 2u) << out;
  EXPECT_GT(out.find("unable to open database file"), out.find("Starting the NetFlow listener"));
  EXPECT_NE(out.find("Unsupported NetFlow version 7, ignoring the packet"), std::string::npos);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"), 2);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail"), 1);
}

// The stats line and /metrics show the same figures: stored, dropped, and flows that the
// exporter's sequence numbers say never arrived.
TEST_F(Flowtap, StatsLineAndMetricsShowTheSameFigures) {
  standard_setup();
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
               "\nCollectorMetricsPort = 0\n");
  auto p = start({"--host", "127.0.0.1", "--stats-seconds", "0.2"});
  const std::string out = p->out();
  const std::string serving = "Serving metrics on http://127.0.0.1:";
  ASSERT_NE(out.find(serving), std::string::npos) << out;
  const auto metrics_port =
      static_cast<std::uint16_t>(std::stoi(out.substr(out.find(serving) + serving.size())));
  UdpSender sender;
  sender.send(port_, v5_datagram(100, 2));
  sender.send(port_, v5_datagram(102, 3));
  sender.send(port_, v5_datagram(110, 1));  // flows 105 to 109 never came
  sender.send(port_, "\0\x07\0\0"s);
  EXPECT_TRUE(p->wait_for_output(
      "Stats: 4 datagrams received, 3 exports with 6 flows stored; dropped: kernel 0, "
      "input_full 0, parked_full 0, too_old 0, unsupported_version 1, malformed 0, "
      "not_allowed 0, oversized 0, no_template 0, elements_over_cap 0; "
      "0 parked; queued: input 0, output 0; 1 exporters; missing by sequence numbers: "
      "5 flows, 0 datagrams, 0 records",
      30))
      << p->out();
  const std::string metrics = http_get(metrics_port, "/metrics");
  const std::string missing =
      "\nflowtap_sequence_missing_total{exporter=\"127.0.0.1\",source=\"0\",unit=\"flows\"} 5\n";
  for (const std::string& line :
       {std::string("\nflowtap_datagrams_received_total 4\n"),
        std::string("\nflowtap_exports_stored_total 3\n"),
        std::string("\nflowtap_flows_stored_total 6\n"),
        std::string("\nflowtap_datagrams_dropped_total{cause=\"unsupported_version\"} 1\n"),
        std::string("\nflowtap_exporters 1\n"),
        std::string("\nflowtap_elements_dropped_total{cause=\"over_cap\"} 0\n"), missing}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
}

// sFlow on the NetFlow port: recognised by its first four bytes, one flow row per flow sample,
// its sequence gaps and counter samples in the stats line and /metrics.
TEST_F(Flowtap, SflowOnTheSamePortIsStoredAndAccounted) {
  namespace sf = test_support::sflow;
  standard_setup();
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
               "\nCollectorMetricsPort = 0\n");
  auto p = start({"--host", "127.0.0.1", "--stats-seconds", "0.2"});
  const std::string out = p->out();
  const std::string serving = "Serving metrics on http://127.0.0.1:";
  ASSERT_NE(out.find(serving), std::string::npos) << out;
  const auto metrics_port =
      static_cast<std::uint16_t>(std::stoi(out.substr(out.find(serving) + serving.size())));
  const std::string frame = sf::Frame::ethernet(0x0800) + sf::Frame::ipv4(6) + sf::Frame::tcp(2);
  const auto datagram = [&](std::uint32_t sequence, std::uint32_t first_sample) {
    sf::FlowSampleFields f;
    f.sequence = first_sample;
    sf::Datagram d(std::string("\xC0\x00\x02\x14", 4), 1, sequence);
    d.add(sf::flow_sample(f, {sf::raw_header(1, 1514, frame)}));
    ++f.sequence;
    d.add(sf::counter_sample(sequence, 1));
    return d.add(sf::flow_sample(f, {sf::raw_header(1, 60, frame)})).bytes();
  };
  UdpSender sender;
  sender.send(port_, datagram(1, 1));
  // Datagram 2, with flow samples 3 and 4 and counter sample 2, never came.
  sender.send(port_, datagram(3, 5));
  EXPECT_TRUE(p->wait_for_output(
      "missing by sequence numbers: 0 flows, 1 datagrams, 0 records, 3 samples; sFlow: 4 flow "
      "samples, 2 counter samples, 0 samples and 0 records skipped",
      30))
      << p->out();
  // That line is the decoding thread's; the storing thread stores the rows after it, later on a
  // busy machine: the metrics are read once they count them.
  std::string metrics;
  EXPECT_TRUE(test_support::wait_until([&] {
    metrics = http_get(metrics_port, "/metrics");
    return metrics.find("\nflowtap_flows_stored_total 4\n") != std::string::npos;
  })) << metrics;
  for (const std::string& line :
       {std::string("\nflowtap_sflow_samples_total{kind=\"counter\"} 2\n"),
        std::string("\nflowtap_exporter_sflow_counters_samples_total{exporter=\"127.0.0.1\"} 2\n"),
        std::string("\nflowtap_sequence_missing_total{exporter=\"127.0.0.1\",source=\"1\",unit="
                    "\"datagrams\"} 1\n")}) {
    EXPECT_NE(metrics.find(line), std::string::npos) << line << metrics;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"), 2);
  EXPECT_EQ(query_int(db(), "select sum(IN_BYTES) from netflow_detail"), 2 * (1514 + 60));
  EXPECT_EQ(query_int(db(),
                      "select count(*) from netflow_detail where INPUT_SNMP = '1' and "
                      "L4_DST_PORT = '80' and SAMPLING_INTERVAL = '100'"),
            4);
}

// SflowPort: a second socket on the same host with the same allow-list; on either port each
// datagram is decoded by what its header says.
TEST_F(Flowtap, SflowPortIsASecondSocketWithTheSameRules) {
  namespace sf = test_support::sflow;
  standard_setup();
  const std::uint16_t sflow_port = free_udp_port();
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
               "\nSflowPort = " + std::to_string(sflow_port) + "\nAllowedExporters = 127.0.0.1\n");
  auto p = start({"--host", "127.0.0.1"});
  EXPECT_NE(p->out().find("Starting the sFlow listener on 127.0.0.1:" + std::to_string(sflow_port)),
            std::string::npos)
      << p->out();
  const std::string frame = sf::Frame::ethernet(0x0800) + sf::Frame::ipv4(17) + sf::Frame::udp();
  UdpSender refused("127.0.0.2"), allowed;
  refused.send(sflow_port,
               sf::Datagram().add(sf::flow_sample({}, {sf::raw_header(1, 99, frame)})).bytes());
  allowed.send(sflow_port,
               sf::Datagram().add(sf::flow_sample({}, {sf::raw_header(1, 1000, frame)})).bytes());
  allowed.send(sflow_port, v5_datagram(1, 2));  // NetFlow on the sFlow port is NetFlow
  allowed.send(port_, sf::Datagram(std::string("\xC0\x00\x02\x15", 4))
                          .add(sf::flow_sample({}, {sf::raw_header(1, 2000, frame)}))
                          .bytes());
  EXPECT_TRUE(test_support::wait_until(
      [&] { return query_int(db(), "select count(*) from netflow_detail") >= 4; }, 30))
      << p->out();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master where ip_address = '127.0.0.1'"),
            3);
  EXPECT_EQ(
      query_int(db(), "select count(*) from netflow_detail where IN_BYTES in ('1000', '2000')"), 2);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail where IN_BYTES = '99'"), 0);
}

// A taken SflowPort ends flowtap with the reason, as a taken Port does.
TEST_F(Flowtap, TakenSflowPortEndsTheProgram) {
  standard_setup();
  auto first = start();
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(free_udp_port()) +
               "\nSflowPort = " + std::to_string(port_) + "\n");
  std::string out, err;
  EXPECT_NE(run({"--host", "127.0.0.1"}, &out, &err), 0);
  EXPECT_NE(out.find("Starting the sFlow listener on 127.0.0.1:" + std::to_string(port_) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(err.find("Address already in use"), std::string::npos) << err;
  first->signal(SIGINT);
  EXPECT_EQ(first->wait(30), 0);
}

// /healthz answers while flowtap runs; /readyz says 503 with the reason while storing fails
// (here: the database folder is missing; only a lock held by another program has a grace), and
// 200 again once it stores.
TEST_F(Flowtap, HealthAndReadinessOnTheMetricsPort) {
  port_ = free_udp_port();
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
               "\nCollectorMetricsPort = 0\n");
  auto p = start({"--host", "127.0.0.1"});
  const std::string serving = "Serving metrics on http://127.0.0.1:";
  ASSERT_TRUE(p->wait_for_output(serving, 5));
  const std::string out = p->out();
  const auto metrics_port =
      static_cast<std::uint16_t>(std::stoi(out.substr(out.find(serving) + serving.size())));
  const auto status_of = [&](const std::string& path) {
    return http_get(metrics_port, path).substr(0, 12);
  };
  EXPECT_EQ(status_of("/healthz"), "HTTP/1.1 200");
  // Making the store ready at start has failed already.
  ASSERT_TRUE(test_support::wait_until([&] { return status_of("/readyz") == "HTTP/1.1 503"; }, 30));
  UdpSender sender;
  sender.send(port_, v5_datagram(1, 1));
  const std::string answer = http_get(metrics_port, "/readyz");
  EXPECT_NE(answer.find("\r\n\r\nstoring has failed for "), std::string::npos) << answer;
  EXPECT_NE(answer.find("unable to open database file\n"), std::string::npos) << answer;
  EXPECT_EQ(status_of("/healthz"), "HTTP/1.1 200");
  std::filesystem::create_directory(dir_.path() / "db");
  EXPECT_TRUE(test_support::wait_until([&] { return status_of("/readyz") == "HTTP/1.1 200"; }, 10));
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"), 1);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10), 0);
}

// Quiet mode stops the statement lines alone: every flow is stored, other lines are written.
TEST_F(Flowtap, QuietModeFromTheSettingOrTheCommandLine) {
  struct Case {
    const char* setting;
    std::vector<std::string> args;
    bool statement_lines;
  };
  const Case cases[] = {
      {"", {}, true},
      {"EchoStatements = yes\n", {}, true},
      {"EchoStatements = no\n", {}, false},
      {"EchoStatements = Yes\n", {"--quiet"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + ::testing::PrintToString(c.args));
    std::filesystem::remove_all(dir_.path() / "db");
    standard_setup();
    write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) + "\n" +
                 c.setting);
    std::vector<std::string> args = {"--host", "127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto p = start(args);
    UdpSender sender;
    sender.send(
        port_,
        test_support::V9().templates(256, {{1, 4}}).flowset(256, "\0\0\0\x01\0\0\0\x02"s).bytes());
    sender.send(port_, "\0\x07\0\0"s);
    EXPECT_TRUE(test_support::wait_until(
        [&] { return query_int(db(), "select count(*) from netflow_detail") >= 2; }, 30));
    EXPECT_TRUE(p->wait_for_output("Unsupported NetFlow version 7, ignoring the packet", 30));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(30), 0);
    EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail"), 2);
    const std::string out = p->out();
    EXPECT_EQ(test_support::count_of(out, "insert into netflow_detail"),
              c.statement_lines ? 2u : 0u)
        << out;
    EXPECT_NE(out.find("Received KeyboardInterrupt, passing through"), std::string::npos) << out;
  }
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = 1\nEchoStatements = maybe\n");
  std::string out, err;
  EXPECT_EQ(run({}, &out, &err), 1);
  EXPECT_NE(err.find("'EchoStatements' must be yes or no, not 'maybe'"), std::string::npos) << err;
}

// ExtraFields = yes keeps a flow's elements without a column in netflow_extra; without it none
// is kept.
TEST_F(Flowtap, ExtraFieldsSettingKeepsTheElementsWithoutAColumn) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    std::filesystem::remove_all(dir_.path() / "db");
    standard_setup();
    write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
                 "\nExtraFields = " + (on ? "yes" : "no") + "\n");
    auto p = start({"--host", "127.0.0.1", "--quiet"});
    UdpSender sender;
    // octetDeltaCount has a column; flowEndReason and a reverse packet count have none.
    sender.send(port_, test_support::Ipfix()
                           .templates(256, {{1, 4}, {136, 1}, {2, 4, 29305}})
                           .set(256, "\0\0\0\x10\x03\0\0\0\x07"s)
                           .bytes());
    for (int i = 0; i < 100 && query_int(db(), "select count(*) from netflow_detail") < 1; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5), 0);
    EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail"), 1);
    EXPECT_EQ(query_int(db(),
                        "select count(*) from netflow_extra e join netflow_detail d on d.id = "
                        "e.detail_id where e.fields = '{\"136\": 3, \"29305.2\": 7}'"),
              on ? 1 : 0);
    EXPECT_EQ(query_int(db(), "select count(*) from netflow_extra"), on ? 1 : 0);
  }
}

// A lock held past the busy wait delays storing and loses nothing; the message comes once.
TEST_F(Flowtap, LockHeldPastTheBusyWaitDelaysStoring) {
  standard_setup();
  auto p = start();
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  UdpSender sender;
  for (int i = 0; i < 3; ++i)
    sender.send(port_, test_support::V9().templates(256 + i, {{1, 4}}).bytes());
  EXPECT_TRUE(p->wait_for_output("database is locked", 30));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(p->wait_for_output("Storing resumed after", 30));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
  EXPECT_EQ(test_support::count_of(p->out(), "database is locked"), 1u) << p->out();
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"), 3);
}

// A stop while the database is locked keeps trying to store until the drain deadline; the lock
// going away in time stores everything, a second signal or the deadline ends it sooner and the
// loss is reported in one warning. "Sooner" is measured from the stop's first line, with room
// for a busy machine yet well short of the 10-second default deadline it must not wait out.
TEST_F(Flowtap, StopWaitsForALockedDatabaseWithinTheDrainDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    bool second_signal;
    bool release_lock;
    double ends_within;
    std::int64_t stored;
  };
  const Case cases[] = {
      {"lock released during the drain", {}, false, true, 5, 1},
      {"second signal", {}, true, false, 5, 0},
      {"drain deadline", {"--drain-seconds", "1"}, false, false, 6, 0},
  };
  standard_setup();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case in a working folder of its own.
    const auto work = dir_.path() / ("case" + std::to_string(n++));
    std::filesystem::create_directories(work / "db");
    std::filesystem::copy_file(dir_.path() / "config.ini", work / "config.ini");
    const auto db_file = work / "db" / "pythonsqlite.db";
    std::vector<std::string> args = {"--host", "127.0.0.1", "--debug"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto p = std::make_unique<Process>(program(), args, work);
    ASSERT_TRUE(p->wait_for_output("Starting the NetFlow listener on", 30)) << p->err();
    ASSERT_TRUE(wait_until_bound(port_));
    ASSERT_TRUE(p->wait_for_output(" is checked and ready (in ", 30)) << p->out();
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 2000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    UdpSender sender;
    sender.send(port_, test_support::V9().templates(256, {{1, 4}}).bytes());
    // Decoded: the export is on its way to the store, which waits for the lock.
    ASSERT_TRUE(p->wait_for_output("Processed a v9 ExportPacket", 30)) << p->out();
    p->signal(SIGTERM);
    ASSERT_TRUE(p->wait_for_output("Shutting down the NetFlow listener", 30)) << p->out();
    const auto begun = std::chrono::steady_clock::now();
    if (c.second_signal) p->signal(SIGINT);
    if (c.release_lock) sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    EXPECT_EQ(p->wait(30), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begun,
              std::chrono::duration<double>(c.ends_within));
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    const std::string out = p->out();
    EXPECT_EQ(query_int(db_file, "select count(*) from netflow_master"), c.stored);
    const bool reported =
        out.find("Stopped before everything received was stored: 1 decoded exports") !=
        std::string::npos;
    EXPECT_EQ(reported, c.stored == 0) << out;
    EXPECT_LT(out.find("Shutting down the NetFlow listener"),
              out.find("Received KeyboardInterrupt, passing through"));
    EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
              "Received KeyboardInterrupt, passing through\n");
  }
}

// Templates learned and datagrams parked in one run are there in the next: data that comes
// after a restart decodes without waiting for the exporter to send its templates again, and a
// datagram parked before the stop is stored once its template comes, with its first receipt time.
TEST_F(Flowtap, TemplatesAndParkedDatagramsSurviveARestart) {
  standard_setup();
  UdpSender sender;
  auto first = start({"--host", "127.0.0.1", "--debug"});
  sender.send(port_, test_support::V9(7).templates(256, {{1, 4}}).bytes());
  sender.send(
      port_,
      test_support::V9(7).flowset(300, "\0\0\0\x05"s).bytes());  // parked: no template 300 yet
  ASSERT_TRUE(first->wait_for_output("Failed to decode a v9 ExportPacket", 30)) << first->out();
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(30), 0);
  EXPECT_NE(first->out().find("Kept 1 parked datagrams for the next start"), std::string::npos)
      << first->out();
  const double before_restart =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  auto second = start();
  sender.send(port_, test_support::V9(7).flowset(256, "\0\0\0\x07"s).bytes());
  sender.send(port_, test_support::V9(7).templates(300, {{2, 4}}).bytes());
  EXPECT_TRUE(test_support::wait_until(
      [&] { return query_int(db(), "select count(*) from netflow_detail") >= 2; }, 30));
  second->signal(SIGTERM);
  ASSERT_EQ(second->wait(30), 0);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail where IN_BYTES = '7'"), 1);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail where IN_PKTS = '5'"), 1);
  EXPECT_EQ(
      query_int(db(),
                "select count(*) from netflow_master m join netflow_detail d on d.master_id = m.id "
                "where d.IN_PKTS = '5' and cast(m.epoc as real) < " +
                    std::to_string(before_restart)),
      1);
  EXPECT_EQ(query_int(db(), "select count(*) from flowtap_parked"), 0);
}

// A stop right after a burst stores every datagram received before it (none is left in the
// queues), and what the kernel dropped is reported: sent = stored + reported.
// Only allowed exporters are decoded; the others are dropped, counted and reported in a few
// lines, and a setting that is not understood stops the program at start.
TEST_F(Flowtap, AllowedExportersAndLimitsFromTheSettings) {
  standard_setup();
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) +
               "\nAllowedExporters = 127.0.0.2, 10.0.0.0/8 2001:db8::/32\nParkedMiB = 8\n");
  auto p = start();
  UdpSender allowed("127.0.0.2"), refused("127.0.0.3");
  const std::string datagram =
      test_support::legacy(5, 1, std::string(8, '\0'), std::string(48, '\x02'));
  for (int i = 0; i < 25; ++i) refused.send(port_, datagram);
  allowed.send(port_, datagram);
  // The allowed datagram came last: once it is stored, intake has taken in every refused one.
  EXPECT_TRUE(test_support::wait_until(
      [&] {
        return query_int(db(),
                         "select count(*) from netflow_master where ip_address = '127.0.0.2'") >= 1;
      },
      30));
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(30), 0);
  const std::string out = p->out();
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master where ip_address = '127.0.0.2'"),
            1)
      << out;
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"), 1);
  EXPECT_EQ(test_support::count_of(out, "Dropping a datagram from ('127.0.0.3', " +
                                            std::to_string(refused.port()) +
                                            "): not in AllowedExporters\n"),
            20u)
      << out;
  EXPECT_NE(out.find("Dropped 5 more datagrams from exporters not in AllowedExporters since the "
                     "last report\n"),
            std::string::npos)
      << out;

  std::string run_out, err;
  for (const auto& [entry, message] : std::vector<std::pair<std::string, std::string>>{
           {"AllowedExporters = 127.0.0.0/40",
            "flowtap: error: config.ini: not an address or prefix: 127.0.0.0/40"},
           {"ParkedMiB = lots",
            "flowtap: error: config.ini: ParkedMiB must be a whole number from 1 to 1048576, not "
            "'lots'"},
           {"ParkedMiB = 2",
            "flowtap: error: config.ini: ParkedMiBPerExporter is larger than ParkedMiB"}}) {
    write_config("[DEFAULT]\nOrganizationId = 42\nPort = " + std::to_string(port_) + "\n" + entry +
                 "\n");
    EXPECT_EQ(run({"--host", "127.0.0.1"}, &run_out, &err), 1) << entry;
    EXPECT_EQ(err, message + "\n");
  }
}

// The bytes waiting in the receive queue of the UDP socket bound to 127.0.0.1:`port`, or -1 when
// no such socket is open.
long unread_bytes(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  std::ifstream in("/proc/net/udp");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, address, remote, state, queues;
    fields >> slot >> address >> remote >> state >> queues;  // queues: "tx_queue:rx_queue" in hex
    if (address == local && queues.find(':') != std::string::npos) {
      return std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
  }
  return -1;
}

TEST_F(Flowtap, StopStoresEveryDatagramReceivedBeforeIt) {
  standard_setup();
  // Storing 90000 flows can take longer than the default drain deadline on a busy machine: the
  // deadline is not what is under test here.
  auto p = start({"--host", "127.0.0.1", "--drain-seconds", "120"});
  const std::string record(48, '\x02');
  const std::string datagram = test_support::legacy(5, 30, std::string(8, '\0'), record);
  constexpr int kSent = 3000;
  UdpSender sender;
  for (int i = 0; i < kSent; ++i) sender.send(port_, datagram);
  // Every datagram sent is now either dropped by the kernel or received once intake has read the
  // socket empty; decoding and storing are still far behind when the stop comes.
  EXPECT_TRUE(test_support::wait_until([&] { return unread_bytes(port_) == 0; }, 30));
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(150), 0);
  const std::string out = p->out();
  EXPECT_EQ(out.find("Stopped before everything received was stored"), std::string::npos);
  const int reported = test_support::sum_of_counts(out, "The system dropped ");
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master") + reported, kSent);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail"), 30 * (kSent - reported));
}

TEST_F(Flowtap, InterruptUnderLoadStopsInOrder) {
  standard_setup();
  auto p = start({"--host", "127.0.0.1", "--drain-seconds", "2"});
  const auto datagrams = test_support::read_pcap(
      (test_support::testdata_dir() / "captures" / "softflowd-v5-synth.pcap").string());
  std::atomic<bool> sending{true};
  std::thread load([&] {
    UdpSender sender;
    while (sending) {
      for (const auto& d : datagrams) sender.send(port_, d.payload);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Under way: exports are being stored when the stop comes.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return query_int(db(), "select count(*) from netflow_detail") > 0; }, 30));
  const auto begun = std::chrono::steady_clock::now();
  p->signal(SIGINT);
  const auto status = p->wait(30);
  const auto stopping = std::chrono::steady_clock::now() - begun;
  sending = false;
  load.join();
  EXPECT_EQ(status, 0);
  // The 2-second drain deadline ends it, with room for a busy machine, not the 10-second default.
  EXPECT_LT(stopping, std::chrono::seconds(7));
  // Storing goes on after the shutdown line, until the backlog is stored or the drain deadline.
  const std::string out = p->out();
  EXPECT_LT(out.find("Shutting down the NetFlow listener"),
            out.find("Received KeyboardInterrupt, passing through"));
  EXPECT_EQ(out.substr(out.rfind('\n', out.size() - 2) + 1),
            "Received KeyboardInterrupt, passing through\n");
  EXPECT_GT(query_int(db(), "select count(*) from netflow_detail"), 0);
  // Every stored export is whole: each holds as many rows as some datagram's header count.
  std::string counts;
  for (const auto& d : datagrams) {
    counts += (counts.empty() ? "" : ", ") +
              std::to_string((static_cast<unsigned char>(d.payload[2]) << 8) |
                             static_cast<unsigned char>(d.payload[3]));
  }
  EXPECT_EQ(query_int(db(),
                      "select count(*) from (select master_id, count(*) n from netflow_detail "
                      "group by master_id having n not in (" +
                          counts + "))"),
            0);
}

// The kernel's count of datagrams dropped on the UDP socket bound to `port`.
int kernel_drops(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  char suffix[8];
  std::snprintf(suffix, sizeof(suffix), ":%04X", port);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, local;
    fields >> slot >> local;
    if (local.size() < 5 || local.substr(local.size() - 5) != suffix) continue;
    std::string last;
    for (std::string f; fields >> f;) last = f;
    return std::stoi(last);
  }
  return 0;
}

// What the kernel drops while flowtap cannot read is reported: sent = stored + reported.
TEST_F(Flowtap, KernelDropsAreReported) {
  standard_setup();
  auto p = start({"--host", "127.0.0.1", "--drain-seconds", "120"});  // the stop stores all
  // Large datagrams (a reserved flowset pads them) that decode to exports without flows.
  const std::string datagram =
      test_support::V9().templates(256, {{1, 4}}).flowset(5, std::string(8000, '\x01')).bytes();
  constexpr int kSent = 20000;  // far more than the 32 MiB receive buffer holds
  p->stop_and_wait();
  UdpSender sender;
  for (int i = 0; i < kSent; ++i) sender.send(port_, datagram);
  p->signal(SIGCONT);
  // Until every datagram the kernel kept has been read: each is then stored, dropped by the
  // queue, or dropped by the kernel, and all three are counted.
  EXPECT_TRUE(test_support::wait_until([&] { return unread_bytes(port_) == 0; }, 60));
  const int counted_by_kernel = kernel_drops(port_);  // no more come: the socket is empty
  p->signal(SIGINT);
  ASSERT_EQ(p->wait(150), 0);
  const std::string out = p->out();
  // A full receive buffer is more than the input queue's share for one exporter: the queue
  // drops (and reports) some of what the kernel kept.
  const int by_kernel = test_support::sum_of_counts(out, "The system dropped ");
  const int by_queue =
      test_support::sum_of_counts(out, "Dropped ", "the queue of datagrams to decode was full");
  EXPECT_GT(by_kernel, 0) << "no datagram was dropped; the test needs a smaller receive buffer";
  EXPECT_EQ(by_kernel, counted_by_kernel);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master") + by_kernel + by_queue, kSent);
}

}  // namespace
