// The real flowtap program taking IPFIX over TCP: what it stores of a connection, what it does
// while its store is locked, and the settings that stop it at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/http_stub.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/stream_sender.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using namespace std::string_literals;
using test_support::Ipfix;
using test_support::Process;
using test_support::StreamSender;

std::string query(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  sqlite3_stmt* s = nullptr;
  std::string rows;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      rows += std::string(rows.empty() ? "" : " ") + (text ? text : "NULL");
    }
  }
  sqlite3_finalize(s);
  sqlite3_close(conn);
  return rows;
}

// Template 256: a counter (octetDeltaCount) and an enterprise element of 1000 bytes that has no
// column: messages of a kilobyte, each one flow row to store.
const std::string kTemplate = Ipfix().templates(256, {{1, 4}, {100, 1000, 29305}}).bytes();
std::string message(std::uint32_t bytes) {
  std::string record;
  test_support::put32(record, bytes);
  record += std::string(1000, 'x');
  return Ipfix().set(256, record).bytes();
}

class FlowtapTcp : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(dir_.path() / "db"); }
  void write_config(const std::string& extra) {
    std::ofstream(dir_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = 0\nEchoStatements = no\nIpfixTcpPort = 0\n"
        << extra;
  }
  // Starts flowtap and reads the TCP port from its start line.
  std::unique_ptr<Process> start(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"--host", "127.0.0.1"});
    auto p = std::make_unique<Process>(program(), args, dir_.path());
    EXPECT_TRUE(p->wait_for_output("Listening for IPFIX over", 30)) << p->err();
    std::smatch m;
    const std::string out = p->out();
    if (std::regex_search(out, m,
                          std::regex("Listening for IPFIX over \\w+ on 127\\.0\\.0\\.1:(\\d+)")))
      tcp_port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
    return p;
  }
  std::filesystem::path db() const { return dir_.path() / "db" / "pythonsqlite.db"; }
  static std::filesystem::path program() {
    return test_support::binary_dir() / "collector" / "flowtap";
  }
  std::int64_t stored() const {
    const std::string n = query(db(), "select count(*) from netflow_master");
    return n.empty() ? 0 : std::stoll(n);
  }

  test_support::TempDir dir_;
  std::uint16_t tcp_port_ = 0;
};

TEST_F(FlowtapTcp, EachMessageIsStoredAsAnExportOfThePeersAddressAndPort) {
  write_config("StatsSeconds = 0\n");
  auto p = start({"--stats-seconds", "0"});
  StreamSender sender(tcp_port_);
  sender.send(kTemplate + message(5) + message(6));
  ASSERT_TRUE(test_support::wait_until([&] { return stored() == 3; })) << p->out();
  const std::uint16_t port = sender.port();
  sender.close();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
  EXPECT_EQ(query(db(), "select distinct ip_address || ' ' || node_id from netflow_master"),
            "127.0.0.1 " + std::to_string(port));
  EXPECT_EQ(query(db(), "select IN_BYTES from netflow_detail order by id"), "5 6");
  // A connection's templates end with it: none is kept for the next run.
  EXPECT_EQ(query(db(), "select count(*) from flowtap_templates where kind = 'template'"), "0");
}

// The store locked while an exporter sends faster than flowtap could store even unlocked:
// flowtap stops reading the connection, the exporter is held back, and once the lock goes every
// message is stored.
TEST_F(FlowtapTcp, ALockedStoreHoldsTheExporterBackAndLosesNothing) {
  write_config("InputQueueMiB = 1\nInputQueueMiBPerExporter = 1\nOutputQueueMiB = 1\n");
  auto p = start();
  sqlite3* holder = nullptr;
  ASSERT_TRUE(test_support::wait_until([&] { return std::filesystem::exists(db()); }));
  ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  StreamSender sender(tcp_port_);
  constexpr int kMessages = 20000;  // 20 MB: more than flowtap's queues and the kernel's buffers
  std::string burst = kTemplate;
  for (int i = 0; i < kMessages; ++i) burst += message(static_cast<std::uint32_t>(i));
  std::size_t sent = sender.send(burst, 3);
  EXPECT_LT(sent, burst.size());  // held back while nothing is stored
  EXPECT_EQ(stored(), 0);
  sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(holder);
  sent += sender.send(burst.substr(sent), 120);
  EXPECT_EQ(sent, burst.size());
  ASSERT_TRUE(test_support::wait_until([&] { return stored() == kMessages + 1; }, 120)) << stored();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
  EXPECT_EQ(query(db(), "select count(*) from netflow_detail"), std::to_string(kMessages));
  EXPECT_EQ(p->out().find("Dropped "), std::string::npos) << p->out();
}

TEST_F(FlowtapTcp, WrongTcpAndTlsSettingsStopFlowtapAtStart) {
  test_support::make_test_certificates(dir_.path());
  const std::string cert = (dir_.path() / "server.pem").string();
  const std::string key = (dir_.path() / "server.key").string();
  const std::string open_key = (dir_.path() / "open.key").string();
  std::filesystem::copy_file(key, open_key);
  std::filesystem::permissions(open_key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  const struct {
    const char* name;
    std::string settings;
    std::string error;
  } cases[] = {
      {"a key others may read", "IpfixTlsCertFile = " + cert + "\nIpfixTlsKeyFile = " + open_key,
       "IpfixTlsKeyFile " + open_key + ": the private key is open to others (mode 0604)"},
      {"a certificate without its key", "IpfixTlsCertFile = " + cert,
       "'IpfixTlsCertFile' and 'IpfixTlsKeyFile' are set together"},
      {"a missing authority file",
       "IpfixTlsCertFile = " + cert + "\nIpfixTlsKeyFile = " + key +
           "\nIpfixTlsClientCaFile = missing.pem",
       "IpfixTlsClientCaFile missing.pem: "},
      {"the key of another certificate",
       "IpfixTlsCertFile = " + cert + "\nIpfixTlsKeyFile = " + (dir_.path() / "ca.key").string(),
       "not the key of " + cert},
      {"no connections", "TcpConnections = 0", "'TcpConnections' must be a whole number from 1"},
      {"an idle time of none", "TcpIdleSeconds = 0", "'TcpIdleSeconds' must be from 1 to 86400"},
  };
  for (const auto& t : cases) {
    write_config(t.settings + "\n");
    std::string out, err;
    EXPECT_EQ(test_support::run_to_end(program(), {}, dir_.path(), &out, &err), 1) << t.name;
    EXPECT_NE(err.find("flowtap: error: "), std::string::npos) << t.name << err;
    EXPECT_NE(err.find(t.error), std::string::npos) << t.name << ": " << err;
    EXPECT_FALSE(std::filesystem::exists(db())) << t.name;  // stopped before the store
  }
}

}  // namespace
