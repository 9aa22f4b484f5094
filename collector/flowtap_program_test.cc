// Runs the real flowtap program in a temporary working folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/http_stub.h"
#include "tests/support/json.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/process.h"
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

// Waits up to 5 s until a UDP socket on 127.0.0.1 is bound to `port`: the listener's line is
// written before it binds.
bool wait_until_bound(std::uint16_t port) {
  char local[16];
  std::snprintf(local, sizeof(local), "0100007F:%04X", port);
  return test_support::wait_until([&] {
    std::ifstream in("/proc/net/udp");
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return all.find(local) != std::string::npos;
  });
}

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
    EXPECT_TRUE(p->wait_for_output("Starting the NetFlow listener on", 5)) << p->err();
    EXPECT_TRUE(wait_until_bound(port_));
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
  EXPECT_NE(err.find("'OrganizationId'"), std::string::npos) << err;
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
  for (int i = 0; i < 100 && query_int(db(), "select count(*) from netflow_detail") <
                                 static_cast<std::int64_t>(flows);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(10), 0);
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
    EXPECT_EQ(p->wait(5), 0);
    EXPECT_EQ(
        p->out(),
        "Starting the NetFlow listener on 127.0.0.1:" + std::to_string(port_) +
            "\nShutting down the NetFlow listener\nReceived KeyboardInterrupt, passing through\n");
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
  EXPECT_EQ(first->wait(5), 0);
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
  EXPECT_TRUE(p->wait_for_output("Processed a v9 ExportPacket with 1 flows.", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::filesystem::create_directory(dir_.path() / "db");
  EXPECT_TRUE(p->wait_for_output("Storing resumed after", 5));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(5), 0);
  const std::string out = p->out();
  EXPECT_EQ(test_support::count_of(out, "unable to open database file"), 2u) << out;
  EXPECT_LT(out.find("unable to open database file"), out.find("Starting the NetFlow listener"));
  EXPECT_NE(out.find("Unsupported NetFlow version 7, ignoring the packet"), std::string::npos);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"), 2);
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_detail"), 1);
}

// A v5 datagram of `count` empty records whose header carries `sequence`.
std::string v5_datagram(std::uint32_t sequence, unsigned count) {
  std::string tail;
  test_support::put32(tail, sequence);
  tail += std::string(4, '\0');  // engine type and ID, sampling
  return test_support::legacy(5, count, tail, std::string(48, '\0'));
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
      "not_allowed 0, oversized 0, elements_over_cap 0; "
      "0 parked; queued: input 0, output 0; 1 exporters; missing by sequence numbers: "
      "5 flows, 0 datagrams, 0 records",
      10))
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
    for (int i = 0; i < 100 && query_int(db(), "select count(*) from netflow_detail") < 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(p->wait_for_output("Unsupported NetFlow version 7, ignoring the packet", 5));
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5), 0);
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
  EXPECT_TRUE(p->wait_for_output("database is locked", 8));
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  EXPECT_TRUE(p->wait_for_output("Storing resumed after", 5));
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5), 0);
  EXPECT_EQ(test_support::count_of(p->out(), "database is locked"), 1u) << p->out();
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master"), 3);
}

// A stop while the database is locked keeps trying to store until the drain deadline; the lock
// going away in time stores everything, a second signal or the deadline ends it sooner and the
// loss is reported in one warning.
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
      {"lock released during the drain", {}, false, true, 4, 1},
      {"second signal", {}, true, false, 2, 0},
      {"drain deadline", {"--drain-seconds", "1"}, false, false, 3, 0},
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
    std::vector<std::string> args = {"--host", "127.0.0.1"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    auto p = std::make_unique<Process>(program(), args, work);
    ASSERT_TRUE(p->wait_for_output("Starting the NetFlow listener on", 5)) << p->err();
    ASSERT_TRUE(wait_until_bound(port_));
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_file.c_str(), &holder), SQLITE_OK);
    sqlite3_busy_timeout(holder, 2000);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    UdpSender sender;
    sender.send(port_, test_support::V9().templates(256, {{1, 4}}).bytes());
    std::this_thread::sleep_for(
        std::chrono::milliseconds(500));  // the store now waits for the lock
    const auto begun = std::chrono::steady_clock::now();
    p->signal(SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    if (c.second_signal) p->signal(SIGINT);
    if (c.release_lock) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    EXPECT_EQ(p->wait(c.ends_within + 4), 0);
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
  auto first = start();
  sender.send(port_, test_support::V9(7).templates(256, {{1, 4}}).bytes());
  sender.send(
      port_,
      test_support::V9(7).flowset(300, "\0\0\0\x05"s).bytes());  // parked: no template 300 yet
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait(5), 0);
  EXPECT_NE(first->out().find("Kept 1 parked datagrams for the next start"), std::string::npos)
      << first->out();
  const double before_restart =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

  auto second = start();
  sender.send(port_, test_support::V9(7).flowset(256, "\0\0\0\x07"s).bytes());
  sender.send(port_, test_support::V9(7).templates(300, {{2, 4}}).bytes());
  for (int i = 0; i < 100 && query_int(db(), "select count(*) from netflow_detail") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  second->signal(SIGTERM);
  ASSERT_EQ(second->wait(5), 0);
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
  EXPECT_TRUE(p->wait_for_output("not in AllowedExporters", 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the rest taken in by intake
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(10), 0);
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

TEST_F(Flowtap, StopStoresEveryDatagramReceivedBeforeIt) {
  standard_setup();
  auto p = start();
  const std::string record(48, '\x02');
  const std::string datagram = test_support::legacy(5, 30, std::string(8, '\0'), record);
  constexpr int kSent = 3000;
  UdpSender sender;
  for (int i = 0; i < kSent; ++i) sender.send(port_, datagram);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  p->signal(SIGTERM);
  ASSERT_EQ(p->wait(30), 0);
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
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  p->signal(SIGINT);
  const auto status = p->wait(6);
  sending = false;
  load.join();
  EXPECT_EQ(status, 0);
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
  auto p = start();
  // Large datagrams (a reserved flowset pads them) that decode to exports without flows.
  const std::string datagram =
      test_support::V9().templates(256, {{1, 4}}).flowset(5, std::string(8000, '\x01')).bytes();
  constexpr int kSent = 20000;  // far more than the 32 MiB receive buffer holds
  p->stop_and_wait();
  UdpSender sender;
  for (int i = 0; i < kSent; ++i) sender.send(port_, datagram);
  p->signal(SIGCONT);
  // Until every datagram is either stored or counted as dropped by the kernel.
  for (int i = 0; i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (query_int(db(), "select count(*) from netflow_master") + kernel_drops(port_) >= kSent)
      break;
  }
  p->signal(SIGINT);
  ASSERT_EQ(p->wait(10), 0);
  const std::string out = p->out();
  // A full receive buffer is more than the input queue's share for one exporter: the queue
  // drops (and reports) some of what the kernel kept.
  const int by_kernel = test_support::sum_of_counts(out, "The system dropped ");
  const int by_queue =
      test_support::sum_of_counts(out, "Dropped ", "the queue of datagrams to decode was full");
  EXPECT_GT(by_kernel, 0) << "no datagram was dropped; the test needs a smaller receive buffer";
  EXPECT_EQ(query_int(db(), "select count(*) from netflow_master") + by_kernel + by_queue, kSent);
}

}  // namespace
