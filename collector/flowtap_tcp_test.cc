// The real flowtap program taking IPFIX over TCP: what it stores of a connection, what it does
// while its store is locked, and the settings that stop it at start.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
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
  write_config("");
  auto p = start({"--stats-seconds", "0.2"});
  StreamSender sender(tcp_port_);
  sender.send(kTemplate + message(5) + message(6));
  ASSERT_TRUE(test_support::wait_until([&] { return stored() == 3; })) << p->out();
  EXPECT_TRUE(p->wait_for_output("3 datagrams received, 3 exports with 2 flows stored", 30));
  EXPECT_TRUE(p->wait_for_output(
      "; TCP connections: 1 open, 1 accepted; refused: not_allowed 0, limit 0, certificate 0, "
      "handshake 0; closed as malformed 0\n",
      30))
      << p->out();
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
  // flowtap may be making its store ready meanwhile: the lock waits for that.
  sqlite3_busy_timeout(holder, 30000);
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

std::uint16_t free_udp_port() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  close(fd);
  return bound ? ntohs(a.sin_port) : 0;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin"}) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    if (std::filesystem::exists(p)) return p;
  }
  return std::nullopt;
}

// Sends "info" to softflowd's control socket, if it is there, and reads the answer.
void poke(const std::filesystem::path& control) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  std::snprintf(to.sun_path, sizeof(to.sun_path), "%s", control.c_str());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == 0) {
    const timeval wait{0, 200000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    if (write(fd, "info\n", 5) == 5) {
      char answer[4096];
      while (read(fd, answer, sizeof(answer)) > 0) {
      }
    }
  }
  close(fd);
}

// softflowd reads the synthetic traffic of the captures in testdata (435 flows each way, IPv4 and
// IPv6) and exports it as IPFIX, once over TCP and once over UDP, each into a flowtap of its own:
// over TCP every flow of its reference capture is stored, and the same flows as over UDP.
TEST_F(FlowtapTcp, SoftflowdOverTcpStoresEveryFlowAndTheSameAsOverUdp) {
  const auto softflowd = find_program("softflowd");
  if (!softflowd)
    GTEST_SKIP() << "softflowd is not installed (scripts/install-deps.sh installs it)";
  const std::filesystem::path traffic = dir_.path() / "traffic";
  std::filesystem::create_directory(traffic);
  std::string out, err;
  // softflowd copies the file's name into a 16-byte field: a short one.
  ASSERT_EQ(test_support::run_to_end("/usr/bin/python3",
                                     {(test_support::testdata_dir().parent_path() / "tests" /
                                       "support" / "gen_traffic.py")
                                          .string(),
                                      (traffic / "s.pcap").string()},
                                     traffic, &out, &err, 60),
            0)
      << err;
  // The flows of softflowd's IPFIX export of this traffic, as captured.
  constexpr std::int64_t kFlows = 816;
  const std::string columns =
      "coalesce(IPV4_SRC_ADDR, IPV6_SRC_ADDR) || ' ' || coalesce(IPV4_DST_ADDR, IPV6_DST_ADDR) "
      "|| ' ' || coalesce(L4_SRC_PORT, '') || ' ' || coalesce(L4_DST_PORT, '') || ' ' || PROTOCOL "
      "|| ' ' || IN_BYTES || ' ' || IN_PKTS";
  std::map<std::string, std::string> flows;  // by transport: every flow, sorted
  for (const std::string transport : {"tcp", "udp"}) {
    SCOPED_TRACE(transport);
    const std::uint16_t udp_port = free_udp_port();
    write_config("");
    // One working folder (and store) for each.
    std::filesystem::remove_all(dir_.path() / "db");
    std::filesystem::create_directory(dir_.path() / "db");
    auto flowtap = start({"--port", std::to_string(udp_port)});
    const std::uint16_t port = transport == "tcp" ? tcp_port_ : udp_port;
    const std::filesystem::path control = traffic / ("sf-" + transport + ".ctl");
    Process exporter(
        *softflowd,
        {"-r", "s.pcap", "-v", "10", "-P", transport, "-n", "127.0.0.1:" + std::to_string(port),
         "-p", (traffic / "sf.pid").string(), "-c", control.string()},
        traffic, transport);
    const auto stored_flows = [&] {
      const std::string n = query(db(), "select count(*) from netflow_detail");
      return n.empty() ? 0 : std::stoll(n);
    };
    // softflowd 1.1.0 exporting over TCP waits in accept() on its control socket before each
    // pass of its loop: a command on that socket ("info") lets it go on, and after the export it
    // waits there for good, so it is stopped once its flows are stored.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          poke(control);
          return stored_flows() == kFlows;
        },
        60))
        << stored_flows() << "\n"
        << exporter.err() << flowtap->out();
    exporter.signal(SIGTERM);
    poke(control);
    exporter.wait(30);
    flowtap->signal(SIGTERM);
    EXPECT_EQ(flowtap->wait(30), 0);
    flows[transport] = query(db(), "select " + columns + " from netflow_detail order by 1");
  }
  EXPECT_EQ(flows["tcp"], flows["udp"]);
  EXPECT_FALSE(flows["tcp"].empty());
}

// A TCP port that another program holds stops flowtap as a taken UDP port does: it never runs,
// and so is never ready, with the one socket it could bind.
TEST_F(FlowtapTcp, ATakenTcpPortStopsFlowtap) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  getsockname(holder, reinterpret_cast<sockaddr*>(&a), &n);
  const std::string port = std::to_string(ntohs(a.sin_port));
  std::ofstream(dir_.path() / "config.ini")
      << "[DEFAULT]\nOrganizationId = 42\nPort = 0\nIpfixTcpPort = " << port << "\n";
  std::string out, err;
  EXPECT_EQ(test_support::run_to_end(program(), {"--host", "127.0.0.1"}, dir_.path(), &out, &err),
            1);
  EXPECT_NE(err.find("flowtap: error: [Errno 98] bind TCP 127.0.0.1:" + port), std::string::npos)
      << err;
  close(holder);
}

TEST_F(FlowtapTcp, WrongTcpAndTlsSettingsStopFlowtapAtStart) {
  test_support::make_test_certificates(dir_.path());
  const std::string cert = (dir_.path() / "server.pem").string();
  const std::string key = (dir_.path() / "server.key").string();
  const std::string open_key = (dir_.path() / "open.key").string();
  std::filesystem::copy_file(key, open_key);
  std::filesystem::permissions(open_key, std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  // OpenSSL would wait for ever on a FIFO, and a directory gave only its "no start line".
  const std::string fifo = (dir_.path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = (dir_.path() / "folder").string();
  std::filesystem::create_directory(folder);
  const std::string both = "IpfixTlsCertFile = " + cert + "\nIpfixTlsKeyFile = " + key;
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
       "IpfixTlsClientCaFile 'missing.pem' cannot be read: "},
      {"a certificate that is a FIFO", "IpfixTlsCertFile = " + fifo + "\nIpfixTlsKeyFile = " + key,
       "IpfixTlsCertFile '" + fifo + "' is a FIFO (named pipe), not a regular file"},
      {"a key that is a FIFO", "IpfixTlsCertFile = " + cert + "\nIpfixTlsKeyFile = " + fifo,
       "IpfixTlsKeyFile '" + fifo + "' is a FIFO (named pipe), not a regular file"},
      {"an authority file that is a FIFO", both + "\nIpfixTlsClientCaFile = " + fifo,
       "IpfixTlsClientCaFile '" + fifo + "' is a FIFO (named pipe), not a regular file"},
      {"a certificate that is a directory",
       "IpfixTlsCertFile = " + folder + "\nIpfixTlsKeyFile = " + key,
       "IpfixTlsCertFile '" + folder + "' is a directory, not a regular file"},
      {"a key that is a directory", "IpfixTlsCertFile = " + cert + "\nIpfixTlsKeyFile = " + folder,
       "IpfixTlsKeyFile '" + folder + "' is a directory, not a regular file"},
      {"an authority file that is a directory", both + "\nIpfixTlsClientCaFile = " + folder,
       "IpfixTlsClientCaFile '" + folder + "' is a directory, not a regular file"},
      {"the key of another certificate",
       "IpfixTlsCertFile = " + cert + "\nIpfixTlsKeyFile = " + (dir_.path() / "ca.key").string(),
       "IpfixTlsKeyFile " + (dir_.path() / "ca.key").string() + ": not the key of " + cert},
      {"no connections", "TcpConnections = 0", "'TcpConnections' must be a whole number from 1"},
      {"too many per exporter", "TcpConnectionsPerExporter = 1025",
       "'TcpConnectionsPerExporter' must be a whole number from 1 to 1024, not '1025'"},
      {"an idle time of none", "TcpIdleSeconds = 0", "'TcpIdleSeconds' must be from 1 to 86400"},
  };
  for (const auto& t : cases) {
    write_config(t.settings + "\n");
    // The start and the unit's check (ExecStartPre) refuse alike, at once.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--check-config"}}) {
      SCOPED_TRACE(std::string(t.name) + (args.empty() ? ", starting" : ", checking"));
      std::string out, err;
      EXPECT_EQ(test_support::run_to_end(program(), args, dir_.path(), &out, &err, 5), 1);
      EXPECT_NE(err.find("flowtap: error: " + t.error), std::string::npos) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;  // one line
      EXPECT_FALSE(std::filesystem::exists(db()));                    // stopped before the store
    }
  }
}

}  // namespace
