// The real flowstat beside the real flowtap and flowpost, and beside metrics ports that answer
// garbage, never answer, or are not there.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "store/database.h"
#include "store/rejected_exports.h"
#include "store/schema.h"
#include "tests/support/http_stub.h"
#include "tests/support/json.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using test_support::Json;
using test_support::Process;

const fs::path kFlowstat = test_support::binary_dir() / "status" / "flowstat";

// A TCP listener on loopback. `garbage`: each connection gets that text and is closed; empty: the
// kernel completes connections and no one ever answers.
class Listener {
 public:
  explicit Listener(std::string garbage = "") : garbage_(std::move(garbage)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (!garbage_.empty()) {
      thread_ = std::thread([this] {
        while (!stop_) {
          const int c = accept(fd_, nullptr, nullptr);
          if (c < 0) break;
          // The request is read first and the answer's end said with a FIN: closing on unread
          // bytes would reset the connection, and the client would see a reset, not garbage.
          char request[4096];
          const timeval limit{2, 0};
          setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
          if (read(c, request, sizeof request) > 0 &&
              write(c, garbage_.data(), garbage_.size()) > 0) {
            shutdown(c, SHUT_WR);
            while (read(c, request, sizeof request) > 0) {
            }
          }
          close(c);
        }
      });
    }
  }
  ~Listener() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  std::string garbage_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::uint16_t unused_port() {
  Listener closed;
  return closed.port();  // closed again when `closed` goes
}

class Flowstat : public ::testing::Test {
 protected:
  void write_config(const std::string& lines) {
    std::ofstream(dir_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = http://127.0.0.1:9/\n"
        << "AuthToken = t\n"
        << lines;
  }
  Json run_json(double* seconds = nullptr) {
    std::string out, err;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::run_to_end(kFlowstat, {"--json"}, dir_.path(), &out, &err), 0) << err;
    if (seconds != nullptr) {
      *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    return test_support::parse_json(out);
  }
  test_support::TempDir dir_;
};

// A port that answers garbage (not HTTP, or HTTP that is no metrics) or never answers is shown
// unreachable, one with nothing behind it as not running, within 2 s; nothing else is touched:
// no store is created where there is none.
TEST_F(Flowstat, SourcesThatDoNotAnswerAreShownAsSuch) {
  const struct {
    const char* name;
    std::string garbage;  // "": never answers; "-": nothing listens
    const char* state;
    const char* detail;  // a part of it
  } cases[] = {
      {"not HTTP", std::string(300, '\x07') + "junk", "unreachable", ""},
      {"HTTP, not metrics", "HTTP/1.0 200 OK\r\n\r\n<html>hello</html>\n", "unreachable",
       "not with flowtap's metrics"},
      {"never answers", "", "unreachable", "no answer within"},
      {"nothing listens", "-", "not running", "nothing listens on its metrics port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Listener> listener;
    std::uint16_t port = 0;
    if (c.garbage == "-") {
      port = unused_port();
    } else {
      listener = std::make_unique<Listener>(c.garbage);
      port = listener->port();
    }
    write_config("CollectorMetricsPort = " + std::to_string(port) + "\n");
    double seconds = 0;
    const Json j = run_json(&seconds);
    EXPECT_LT(seconds, 2.0);
    EXPECT_EQ(j["flowtap"]["state"].text, c.state);
    EXPECT_NE(j["flowtap"]["detail"].text.find(c.detail), std::string::npos)
        << j["flowtap"]["detail"].text;
    EXPECT_EQ(j["flowpost"]["state"].text, "not configured");
    EXPECT_EQ(j["store"]["state"].text, "unreadable");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "db" / "pythonsqlite.db"));
}

// One program up and the other's metrics port silent (it takes connections and never answers):
// the view still comes within 2 s, the silent one unreachable, the one up with its figures. The
// second look of the view does not wait for the silent one again.
TEST_F(Flowstat, OneProgramUpAndOneSilentIsShownWithin2Seconds) {
  for (const bool flowtap_up : {true, false}) {
    SCOPED_TRACE(flowtap_up ? "flowtap up, flowpost silent" : "flowpost up, flowtap silent");
    test_support::TempDir stub_dir;
    test_support::HttpStub stub(stub_dir.path(), {"hang"});
    const Listener silent;
    const std::uint16_t metrics = unused_port(), udp = unused_port();
    fs::create_directories(dir_.path() / "db");
    std::ofstream(dir_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = " << udp
        << "\nEndPoint = http://127.0.0.1:" << stub.port()
        << "/in\nAuthToken = t\nEchoStatements = no\nEchoPayloads = no\nStatsSeconds = 0\n"
        << "CollectorMetricsPort = " << (flowtap_up ? metrics : silent.port())
        << "\nUploaderMetricsPort = " << (flowtap_up ? silent.port() : metrics) << "\n";
    const auto program =
        flowtap_up
            ? std::make_unique<Process>(test_support::binary_dir() / "collector" / "flowtap",
                                        std::vector<std::string>{"--host", "127.0.0.1"},
                                        dir_.path(), "flowtap-")
            : std::make_unique<Process>(test_support::binary_dir() / "uploader" / "flowpost",
                                        std::vector<std::string>{}, dir_.path(), "flowpost-");
    ASSERT_TRUE(test_support::wait_until([&] {
      return test_support::http_get(metrics, "/metrics").find(" 200 ") != std::string::npos;
    })) << program->err();
    double seconds = 0;
    const Json j = run_json(&seconds);
    EXPECT_LT(seconds, 2.0);
    const Json& up = j[flowtap_up ? "flowtap" : "flowpost"];
    const Json& quiet = j[flowtap_up ? "flowpost" : "flowtap"];
    EXPECT_EQ(up["state"].text, "up");
    EXPECT_EQ(quiet["state"].text, "unreachable");
    EXPECT_NE(quiet["detail"].text.find("no answer within"), std::string::npos)
        << quiet["detail"].text;
  }
}

// The store's line counts the exports waiting and their flows alone, not those set aside, which
// have a count of their own.
TEST_F(Flowstat, FlowsWaitingAreThoseOfTheExportsWaiting) {
  const struct {
    const char* name;
    int waiting, set_aside, flows_each;
  } cases[] = {
      {"only waiting", 3, 0, 2},
      {"waiting and set aside", 3, 2, 5},
      {"only set aside", 0, 2, 4},
  };
  write_config("");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path() / "db");
    fs::create_directories(dir_.path() / "db");
    {
      store::Database db((dir_.path() / "db" / "pythonsqlite.db").string(), 500,
                         common::system_clock());
      db.exec(store::create_master_table_sql());
      db.exec(store::create_detail_table_sql());
      db.exec(store::create_rejected_table_sql());
      for (int i = 1; i <= c.waiting + c.set_aside; ++i) {
        db.exec("insert into netflow_master values (" + std::to_string(i) +
                ", 42, '192.0.2.1', 'n', '1700000000')");
        for (int f = 0; f < c.flows_each; ++f) {
          db.exec("insert into netflow_detail (master_id) values (" + std::to_string(i) + ")");
        }
        if (i > c.waiting) {
          db.exec(
              "insert into netflow_rejected (export_id, status, rejected_at, organization_id, "
              "ip_address, node_id, epoc) select id, 400, 0, organization_id, ip_address, "
              "node_id, epoc from netflow_master where id = " +
              std::to_string(i));
        }
      }
    }
    const Json j = run_json();
    EXPECT_EQ(j["store"]["state"].text, "open");
    EXPECT_EQ(j["store"]["exports"].number(), c.waiting);
    EXPECT_EQ(j["store"]["flows"].number(), c.waiting * c.flows_each);
    EXPECT_EQ(j["store"]["set_aside"].number(), c.set_aside);
  }
}

// --watch shows a view every SECONDS until interrupted; into a pipe, one after another with no
// terminal codes, each JSON view a line of its own.
TEST_F(Flowstat, WatchShowsAViewEverySecondsUntilInterrupted) {
  write_config("CollectorMetricsPort = " + std::to_string(unused_port()) + "\n");
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    std::vector<std::string> args = {"--watch", "0.3"};
    if (json) args.push_back("--json");
    Process p(kFlowstat, args, dir_.path());
    ASSERT_TRUE(test_support::wait_until(
        [&] { return test_support::count_of(p.out(), json ? "\n" : "\nflowpost  ") >= 3; }, 10))
        << p.out();
    p.signal(SIGINT);
    EXPECT_EQ(p.wait(2), 0);
    const std::string out = p.out();
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    if (json) {
      std::istringstream lines(out);
      for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(test_support::parse_json(line)["flowtap"]["state"].text, "not running");
      }
    }
  }
}

TEST_F(Flowstat, ASettingsFileThatCannotBeReadIsAnError) {
  fs::create_directory(dir_.path() / "config.ini");
  std::string out, err;
  EXPECT_EQ(test_support::run_to_end(kFlowstat, {}, dir_.path(), &out, &err), 1);
  EXPECT_EQ(err, "flowstat: error: config.ini is a directory, not a regular file\n");
  EXPECT_EQ(test_support::run_to_end(kFlowstat, {"--watch", "0"}, dir_.path(), &out, &err), 2);
  EXPECT_EQ(test_support::run_to_end(kFlowstat, {"--bogus"}, dir_.path(), &out, &err), 2);
}

// Beside the real programs: the exporter with its datagrams and rate, the store's backlog, and
// flowpost up; the text form shows the same.
TEST_F(Flowstat, ShowsTheRunningProgramsAndTheStore) {
  test_support::TempDir stub_dir;
  test_support::HttpStub stub(stub_dir.path(), {"hang"});  // exports stay in the store
  const std::uint16_t tap_metrics = unused_port(), post_metrics = unused_port();
  const std::uint16_t udp = unused_port();
  fs::create_directory(dir_.path() / "db");
  std::ofstream(dir_.path() / "config.ini")
      << "[DEFAULT]\nOrganizationId = 42\nPort = " << udp
      << "\nEndPoint = http://127.0.0.1:" << stub.port()
      << "/in\nAuthToken = t\nEchoStatements = no\nEchoPayloads = no\nStatsSeconds = 0\n"
      << "CollectorMetricsPort = " << tap_metrics << "\nUploaderMetricsPort = " << post_metrics
      << "\nConcurrency = 1\n";
  Process flowtap(test_support::binary_dir() / "collector" / "flowtap", {"--host", "127.0.0.1"},
                  dir_.path(), "flowtap-");
  Process flowpost(test_support::binary_dir() / "uploader" / "flowpost", {}, dir_.path(),
                   "flowpost-");
  ASSERT_TRUE(test_support::wait_until([&] {
    return test_support::http_get(tap_metrics, "/readyz").find("200") != std::string::npos;
  })) << flowtap.err();
  // Version 5 datagrams of 2 flows, a sequence number in step, from 127.0.0.1.
  test_support::UdpSender sender;
  std::atomic<bool> sending{true};
  std::thread traffic([&] {
    for (std::uint32_t i = 0; sending && i < 3000; ++i) {
      std::string d(24 + 2 * 48, '\0');
      const unsigned char header[] = {0, 5, 0, 2};
      std::copy(header, header + 4, d.begin());
      const std::uint32_t sequence = htonl(2 * i);
      std::memcpy(&d[16], &sequence, 4);
      sender.send(udp, d);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  ASSERT_TRUE(test_support::wait_until([&] { return stub.requests().size() >= 1; }));
  const Json j = run_json();
  sending = false;
  traffic.join();
  EXPECT_EQ(j["flowtap"]["state"].text, "up");
  EXPECT_TRUE(j["flowtap"]["ready"].boolean);
  ASSERT_EQ(j["flowtap"]["exporters"].items.size(), 1u);
  const Json& e = j["flowtap"]["exporters"][0];
  EXPECT_EQ(e["address"].text, "127.0.0.1");
  EXPECT_EQ(e["protocol"].text, "NetFlow v5");
  EXPECT_GT(e["datagrams"].number(), 0);
  EXPECT_GT(e["datagrams_per_second"].number(), 20);  // 200 a second are sent
  EXPECT_LT(e["last_seen_seconds_ago"].number(), 2);
  EXPECT_EQ(j["store"]["state"].text, "open");
  EXPECT_GT(j["store"]["exports"].number(), 0);
  EXPECT_EQ(j["store"]["flows"].number(), 2 * j["store"]["exports"].number());
  EXPECT_EQ(j["flowpost"]["state"].text, "up");
  EXPECT_EQ(j["flowpost"]["in_flight"].number(), 1);
  std::string out, err;
  EXPECT_EQ(test_support::run_to_end(kFlowstat, {}, dir_.path(), &out, &err), 0);
  for (const char* part : {"flowtap   up, ready\n", "\n127.0.0.1                NetFlow v5 ",
                           "\nstore     ", " exports (", "\nflowpost  up"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  }
}

}  // namespace
