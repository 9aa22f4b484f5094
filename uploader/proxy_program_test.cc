// The real flowpost through a real HTTP proxy (tinyproxy) to a real web server (nginx) on
// loopback: plain HTTP forwarded, HTTPS by CONNECT, NoProxy, the proxy's credentials; and nginx
// asking for a client certificate (ssl_verify_client on).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "store/db_helper.h"
#include "tests/support/http_stub.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/store_export.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using test_support::Process;

constexpr const char* kProxyPassword = "pr0xy-s3cret";
constexpr int kExports = 12;

std::uint16_t free_tcp_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  if (!bound) ADD_FAILURE() << "no free TCP port on the loopback address";
  return bound ? ntohs(a.sin_port) : 0;
}

bool accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// nginx with three servers answering 200 to every POST: plain HTTP, HTTPS, and HTTPS that asks
// for a client certificate of the test authority. Each request is logged as "PORT STATUS KEY
// VERIFY" (the Idempotency-Key, and nginx's verdict on the client certificate).
class Nginx {
 public:
  Nginx(const fs::path& dir, const fs::path& certs)
      : dir_(dir), http_(free_tcp_port()), https_(free_tcp_port()), mtls_(free_tcp_port()) {
    const std::string d = dir.string(), c = certs.string();
    std::ofstream(dir / "nginx.conf")
        // One process: the test's kill of it ends nginx whole, where a master killed outright
        // left its worker running after the test, holding the ports.
        << "master_process off;\ndaemon off;\npid " << d << "/nginx.pid;\nerror_log " << d
        << "/error.log;\nevents { worker_connections 256; }\nhttp {\n"
        << "  log_format keys '$server_port $status $http_idempotency_key $ssl_client_verify';\n"
        << "  access_log " << d << "/access.log keys;\n"
        << "  client_body_temp_path " << d << "/body;\n  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  ssl_certificate " << c << "/server.pem;\n  ssl_certificate_key " << c
        << "/server.key;\n"
        << "  server { listen 127.0.0.1:" << http_ << "; location / { return 200 ok; } }\n"
        << "  server { listen 127.0.0.1:" << https_ << " ssl; location / { return 200 ok; } }\n"
        << "  server { listen 127.0.0.1:" << mtls_ << " ssl; ssl_client_certificate " << c
        << "/ca.pem; ssl_verify_client on; location / { return 200 ok; } }\n}\n";
    process_ = std::make_unique<Process>(
        "/usr/sbin/nginx",
        std::vector<std::string>{"-c", d + "/nginx.conf", "-p", d, "-e", d + "/error.log"}, dir,
        "nginx-");
    EXPECT_TRUE(test_support::wait_until([&] { return accepts(mtls_) && accepts(https_); }, 10))
        << read_file(dir / "error.log");
  }
  // Requests logged per port: their Idempotency-Keys by status, and the certificate verdicts.
  struct Seen {
    std::map<std::string, int> keys_accepted;  // key -> times answered 200
    int refused = 0;                           // answered otherwise
    std::string verdicts;                      // "SUCCESS NONE ..." as logged
  };
  Seen seen(std::uint16_t port) const {
    Seen s;
    std::istringstream lines(read_file(dir_ / "access.log"));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string p, status, key, verify;
      fields >> p >> status >> key >> verify;
      if (p != std::to_string(port)) continue;
      if (status == "200") {
        ++s.keys_accepted[key];
      } else {
        ++s.refused;
      }
      s.verdicts += verify + " ";
    }
    return s;
  }
  std::uint16_t http() const { return http_; }
  std::uint16_t https() const { return https_; }
  std::uint16_t mtls() const { return mtls_; }

 private:
  fs::path dir_;
  std::uint16_t http_, https_, mtls_;
  std::unique_ptr<Process> process_;
};

// tinyproxy on loopback, asking for user "flowpost" with kProxyPassword, allowed to CONNECT to
// the given ports.
class Tinyproxy {
 public:
  Tinyproxy(const fs::path& dir, const std::vector<std::uint16_t>& connect_ports)
      : dir_(dir), port_(free_tcp_port()) {
    std::ofstream conf(dir / "tinyproxy.conf");
    conf << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\n"
         << "LogFile \"" << (dir / "tinyproxy.log").string() << "\"\nLogLevel Connect\n"
         << "MaxClients 100\nBasicAuth flowpost " << kProxyPassword << "\n";
    for (std::uint16_t p : connect_ports) conf << "ConnectPort " << p << "\n";
    conf.close();
    process_ = std::make_unique<Process>(
        "/usr/bin/tinyproxy",
        std::vector<std::string>{"-d", "-c", (dir / "tinyproxy.conf").string()}, dir, "tinyproxy-");
    EXPECT_TRUE(test_support::wait_until([&] { return accepts(port_); }, 10)) << process_->err();
  }
  std::uint16_t port() const { return port_; }
  // The requests it was asked to forward: "POST http://..." or "CONNECT localhost:PORT".
  std::vector<std::string> requests() const {
    std::vector<std::string> found;
    std::istringstream lines(read_file(dir_ / "tinyproxy.log"));
    const std::string mark = "Request (file descriptor ";
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      const std::size_t colon = line.find(": ", at);
      found.push_back(line.substr(colon + 2, line.rfind(" HTTP/") - colon - 2));
    }
    return found;
  }

 private:
  fs::path dir_;
  std::uint16_t port_;
  std::unique_ptr<Process> process_;
};

class ThroughProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    test_support::make_test_certificates(certs_.path());
    nginx_ = std::make_unique<Nginx>(nginx_dir_.path(), certs_.path());
    proxy_ = std::make_unique<Tinyproxy>(proxy_dir_.path(),
                                         std::vector{nginx_->https(), nginx_->mtls()});
  }
  // A fresh working folder with kExports stored exports, and flowpost's settings.
  fs::path prepare(const std::string& end_point, const std::string& settings) {
    work_.push_back(std::make_unique<test_support::TempDir>());
    const fs::path dir = work_.back()->path();
    fs::create_directory(dir / "db");
    auto conn = store::DbHelper::create_connection((dir / "db" / "pythonsqlite.db").string());
    store::DbHelper::create_db_schema(conn.get());
    for (int i = 0; i < kExports; ++i) {
      decoder::ExportPacket p;
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(i));
      p.flows.push_back(r);
      test_support::store_export(conn.get(), 1.5 + i, {"192.0.2.9", 9995}, p, "42");
    }
    std::ofstream(dir / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = " << end_point
        << "\nAuthToken = tok\nCaFile = " << (certs_.path() / "ca.pem").string()
        << "\nStatsSeconds = 0\nConcurrency = 4\nEchoPayloads = no\n"
        << settings;
    return dir;
  }
  static std::int64_t stored(const fs::path& dir) {
    auto conn = store::DbHelper::create_connection((dir / "db" / "pythonsqlite.db").string());
    auto& s = conn->cached("select count(*) from netflow_master");
    s.step();
    const auto n = s.column_int64(0);
    s.reset();
    return n;
  }
  std::string proxy_url(const char* password = kProxyPassword) const {
    return "http://flowpost:" + std::string(password) +
           "@127.0.0.1:" + std::to_string(proxy_->port());
  }
  std::string client_certificate() const {
    return "ClientCertFile = " + (certs_.path() / "client.pem").string() +
           "\nClientKeyFile = " + (certs_.path() / "client.key").string() + "\n";
  }

  test_support::TempDir certs_, nginx_dir_, proxy_dir_;
  std::vector<std::unique_ptr<test_support::TempDir>> work_;
  std::unique_ptr<Nginx> nginx_;
  std::unique_ptr<Tinyproxy> proxy_;
};

// Every export is delivered once, through the proxy where one is set (its password never shown),
// with the client certificate where the server asks for it; without the certificate, or with
// the proxy's password wrong, nothing is deleted.
TEST_F(ThroughProxy, EveryExportDeliveredOnceOrKept) {
  const std::string http = "http://127.0.0.1:" + std::to_string(nginx_->http()) + "/in";
  const std::string https = "https://localhost:" + std::to_string(nginx_->https()) + "/in";
  const std::string mtls = "https://localhost:" + std::to_string(nginx_->mtls()) + "/in";
  const std::string proxy = "Proxy = " + proxy_url() + "\n";
  const struct {
    const char* name;
    std::string end_point;
    std::uint16_t port;
    std::string settings;
    bool delivered;
    const char* through_proxy;  // what the proxy was asked for each request; "": not asked
    const char* verdict;        // nginx's verdict on the client certificate
    const char* refusal = "";   // what flowpost writes when it is refused
  } cases[] = {
      {"http forwarded", http, nginx_->http(), proxy, true, "POST http://127.0.0.1:", "-"},
      {"https by CONNECT", https, nginx_->https(), proxy, true, "CONNECT localhost:", "NONE"},
      {"client certificate by CONNECT", mtls, nginx_->mtls(), proxy + client_certificate(), true,
       "CONNECT localhost:", "SUCCESS"},
      {"client certificate direct", mtls, nginx_->mtls(), client_certificate(), true, "",
       "SUCCESS"},
      {"NoProxy", https, nginx_->https(), proxy + "NoProxy = localhost\n", true, "", "NONE"},
      {"no client certificate", mtls, nginx_->mtls(), proxy, false, "CONNECT localhost:", "NONE",
       "not accepted: status 400"},
      // tinyproxy answers 401 and closes the connection on the body: a failed request.
      {"proxy password wrong", http, nginx_->http(),
       "Proxy = " + proxy_url("wrong-password") + "\n", false, "POST http://127.0.0.1:", "",
       ": POST failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked_before = proxy_->requests().size();
    const auto before = nginx_->seen(c.port);
    const fs::path dir = prepare(c.end_point, c.settings);
    Process flowpost(test_support::binary_dir() / "uploader" / "flowpost", {}, dir);
    if (c.delivered) {
      EXPECT_TRUE(test_support::wait_until([&] { return stored(dir) == 0; }, 30)) << flowpost.err();
      const auto seen = nginx_->seen(c.port);
      int accepted = 0;
      for (const auto& [key, times] : seen.keys_accepted) {
        const auto earlier = before.keys_accepted.find(key);
        const int now = times - (earlier == before.keys_accepted.end() ? 0 : earlier->second);
        EXPECT_LE(now, 1) << key << " accepted twice";
        accepted += now;
      }
      EXPECT_EQ(accepted, kExports);
      EXPECT_NE(seen.verdicts.find(c.verdict), std::string::npos) << seen.verdicts;
    } else {
      EXPECT_TRUE(test_support::wait_until([&] {
        return (flowpost.out() + flowpost.err()).find(c.refusal) != std::string::npos;
      })) << flowpost.out()
          << flowpost.err();
      EXPECT_EQ(stored(dir), kExports);
    }
    const auto asked = proxy_->requests();
    if (*c.through_proxy == '\0') {
      EXPECT_EQ(asked.size(), asked_before);
    } else {
      ASSERT_GT(asked.size(), asked_before);
      for (std::size_t i = asked_before; i < asked.size(); ++i) {
        EXPECT_EQ(asked[i].rfind(c.through_proxy, 0), 0u) << asked[i];
      }
    }
    flowpost.signal(SIGTERM);
    EXPECT_EQ(flowpost.wait(10), 0);
    EXPECT_EQ(flowpost.out().find(kProxyPassword), std::string::npos);
    EXPECT_EQ(flowpost.err().find(kProxyPassword), std::string::npos);
  }
}

}  // namespace
