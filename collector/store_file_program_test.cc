// The real flowtap while its store is deleted, replaced, truncated, damaged, locked or large:
// every flow sent after the fault is in a readable store at the path, readiness says what holds
// storing up, and a stop ends within its deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "store/schema.h"
#include "tests/support/http_stub.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test_support::Process;

std::uint16_t free_port(int type) {
  const int fd = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof(a);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0;
  close(fd);
  if (!bound) ADD_FAILURE() << "no free port on the loopback address";
  return bound ? ntohs(a.sin_port) : 0;
}

bool bound_now(std::uint16_t port) {
  char local[8];
  std::snprintf(local, sizeof(local), ":%04X ", port);
  std::ifstream in("/proc/net/udp");
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string slot, address;
    fields >> slot >> address;
    if ((address + " ").find(local) != std::string::npos) return true;
  }
  return false;
}

// Runs `sql` on `db`; the first column of the first row as a number, -1 when it fails.
std::int64_t query(const fs::path& db, const std::string& sql) {
  sqlite3* conn = nullptr;
  std::int64_t v = -1;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      v = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(conn);
  return v;
}

// The numbers the exporter below put into its flows, as the store at `db` holds them.
std::set<std::int64_t> stored_numbers(const fs::path& db) {
  std::set<std::int64_t> numbers;
  sqlite3* conn = nullptr;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(conn, "select IN_BYTES from netflow_detail", -1, &s, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) numbers.insert(sqlite3_column_int64(s, 0));
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(conn);
  return numbers;
}

// A v5 datagram of one flow whose byte count is `number`.
std::string numbered_datagram(std::uint32_t number) {
  std::string tail;
  test_support::put32(tail, number);
  tail += std::string(4, '\0');
  std::string record(48, '\0');
  for (int i = 0; i < 4; ++i) record[20 + i] = static_cast<char>(number >> (24 - 8 * i));
  return test_support::legacy(5, 1, tail, record);
}

// An exporter that sends numbered datagrams every `every` from its start until stopped, and
// says from which number on they were sent after a given moment.
class Exporter {
 public:
  Exporter(std::uint16_t port, std::chrono::microseconds every) {
    thread_ = std::thread([this, port, every] {
      test_support::UdpSender sender;
      auto next = Clock::now();
      for (std::uint32_t n = 0; !stop_; ++n) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          sent_at_.push_back(Clock::now());
        }
        sender.send(port, numbered_datagram(n));
        next += every;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~Exporter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::uint32_t sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<std::uint32_t>(sent_at_.size());
  }
  // The first number sent at or after `moment`.
  std::uint32_t first_after(Clock::time_point moment) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::uint32_t n = 0;
    while (n < sent_at_.size() && sent_at_[n] < moment) ++n;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<Clock::time_point> sent_at_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The numbers from `first` to `end` that the store at `db` lacks, as text ("" when none).
std::string missing(const fs::path& db, std::uint32_t first, std::uint32_t end) {
  const std::set<std::int64_t> stored = stored_numbers(db);
  std::string text;
  std::size_t count = 0;
  for (std::uint32_t n = first; n < end; ++n) {
    if (stored.count(n) != 0) continue;
    if (++count <= 10) text += std::to_string(n) + " ";
  }
  return count == 0 ? "" : std::to_string(count) + " missing: " + text;
}

class StoreFile : public ::testing::Test {
 protected:
  StoreFile() {
    port_ = free_port(SOCK_DGRAM);
    metrics_port_ = free_port(SOCK_STREAM);
    std::ofstream(dir_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = " << port_
        << "\nEchoStatements = no\nCollectorMetricsPort = " << metrics_port_ << "\n";
    fs::create_directory(dir_.path() / "db");
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--host", "127.0.0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(test_support::binary_dir() / "collector" / "flowtap", args,
                                     dir_.path());
  }
  std::string readiness() {
    const std::string answer = test_support::http_get(metrics_port_, "/readyz");
    return answer.substr(0, 12) == "HTTP/1.1 200" ? "ready" : answer;
  }
  fs::path db() const { return dir_.path() / "db" / "pythonsqlite.db"; }
  // Waits until every number below `end` from `first` on is at the path.
  bool stored_at_path(std::uint32_t first, std::uint32_t end) {
    return test_support::wait_until([&] { return missing(db(), first, end).empty(); }, 30);
  }

  test_support::TempDir dir_;
  std::uint16_t port_ = 0;
  std::uint16_t metrics_port_ = 0;
};

// Each fault while flowtap receives 200 datagrams a second: the file deleted, renamed over,
// truncated, or a folder put in its place for a second. Every flow sent after the fault is in the
// store at the path. Where storing cannot go on (the folder), /readyz says so meanwhile; where it
// goes on at once (the others: the next batch opens the file at the path within milliseconds),
// there is no wait to look into, and readiness is checked after.
TEST_F(StoreFile, EveryFlowSentAfterTheFileIsDeletedReplacedOrTruncatedIsStoredAtThePath) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fault;
    std::function<void(const fs::path&)> repair;  // a second later, when storing cannot go on
    const char* line;                             // what flowtap writes about it (a pattern)
  };
  const std::vector<Case> cases = {
      {"deleted", [](const fs::path& p) { fs::remove(p); }, {}, " was deleted while flowtap"},
      {"renamed over",
       [](const fs::path& p) {
         const fs::path fresh = p.string() + ".fresh";
         sqlite3* c = nullptr;
         sqlite3_open(fresh.c_str(), &c);
         sqlite3_exec(c, "create table kept_by_hand(x)", nullptr, nullptr, nullptr);
         sqlite3_close(c);
         fs::rename(fresh, p);
       },
       {},
       " was replaced by another file while flowtap"},
      {"truncated", [](const fs::path& p) { fs::resize_file(p, 0); }, {}, " was truncated from "},
      {"a folder in its place",
       [](const fs::path& p) {
         fs::remove(p);
         fs::create_directory(p);
       },
       // Found between the two steps, it is deleted.
       [](const fs::path& p) { fs::remove(p); },
       " was (deleted|replaced by another file) while flowtap"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path() / "db")) fs::remove_all(entry);
    auto p = start();
    ASSERT_TRUE(p->wait_for_output(" is checked and ready (in ", 30)) << p->out();
    Exporter exporter(port_, std::chrono::milliseconds(5));
    // Enough time for batches, a checkpoint into the file and the idle timer's absence.
    ASSERT_TRUE(test_support::wait_until([&] { return exporter.sent() >= 200; }));
    ASSERT_TRUE(stored_at_path(0, 150));
    // From the moment the file at the path is not the store any more: what was committed and
    // checked before then went to the file that was the store, and goes with it.
    c.fault(db());
    const auto fault_at = Clock::now();
    if (c.repair) {
      EXPECT_TRUE(test_support::wait_until(
          [&] { return readiness().find("503 Service Unavailable") != std::string::npos; }, 10))
          << "ready while storing cannot go on: " << readiness();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      c.repair(db());
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    exporter.stop();
    const std::uint32_t first = exporter.first_after(fault_at);
    EXPECT_TRUE(stored_at_path(first, exporter.sent())) << missing(db(), first, exporter.sent());
    EXPECT_TRUE(test_support::wait_until([&] { return readiness() == "ready"; }, 10))
        << readiness();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(30), 0);
    EXPECT_TRUE(
        std::regex_search(p->out(), std::regex(std::string("db/pythonsqlite\\.db") + c.line)))
        << p->out();
    EXPECT_EQ(query(db(), "select count(*) from pragma_quick_check where quick_check = 'ok'"), 1);
  }
}

// Writes random bytes over the root page of netflow_detail and over every seventh page.
void damage(const fs::path& file) {
  const std::int64_t root =
      query(file, "select rootpage from sqlite_master where name = 'netflow_detail'");
  ASSERT_GT(root, 1);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937 random(11);
  std::vector<std::int64_t> at{(root - 1) * 4096};
  for (std::int64_t page = 3; page * 4096 < static_cast<std::int64_t>(fs::file_size(file));
       page += 7) {
    at.push_back(page * 4096 + 100);
  }
  for (const std::int64_t offset : at) {
    f.seekp(offset);
    for (int i = 0; i < 200; ++i) f.put(static_cast<char>(random()));
  }
}

// A store damaged while flowtap was stopped is found at start, set aside whole, and a fresh
// store takes every flow; the error is one line, and counted.
TEST_F(StoreFile, AStoreDamagedWhileStoppedIsSetAsideAndAFreshOneTakesTheFlows) {
  {
    auto p = start();
    ASSERT_TRUE(p->wait_for_output(" is checked and ready (in ", 30)) << p->out();
    test_support::UdpSender sender;
    for (std::uint32_t n = 0; n < 3000; ++n) sender.send(port_, numbered_datagram(n));
    ASSERT_TRUE(stored_at_path(0, 3000));
    p->signal(SIGTERM);
    ASSERT_EQ(p->wait(30), 0);
  }
  damage(db());
  auto p = start();
  ASSERT_TRUE(p->wait_for_output(" is checked and ready (in ", 30)) << p->out();
  // The fresh store is checked and ready: no export needs to come first.
  EXPECT_EQ(readiness(), "ready");
  test_support::UdpSender sender;
  for (std::uint32_t n = 5000; n < 5100; ++n) sender.send(port_, numbered_datagram(n));
  EXPECT_TRUE(stored_at_path(5000, 5100)) << missing(db(), 5000, 5100);
  const std::string metrics = test_support::http_get(metrics_port_, "/metrics");
  EXPECT_NE(metrics.find("\nflowtap_store_set_aside_total 1\n"), std::string::npos) << metrics;
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  const std::string out = p->out();
  EXPECT_EQ(test_support::count_of(out, "db/pythonsqlite.db is damaged (quick_check: "), 1u) << out;
  EXPECT_EQ(test_support::count_of(out, "set aside as db/pythonsqlite.db.damaged-"), 1u) << out;
  std::size_t aside = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "db")) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("pythonsqlite.db.damaged-", 0) == 0 && name.find("-wal") == std::string::npos &&
        name.find("-shm") == std::string::npos) {
      ++aside;
      EXPECT_GT(fs::file_size(entry.path()), 512u << 10) << name;  // the whole damaged file
    }
  }
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(query(db(), "select count(*) from netflow_master"), 100);
}

// With no exporter sending, a store found gone while idle (within the second after the last batch,
// before the connection is let go) is made ready at the path at once: /readyz does not wait for an
// export that may not come.
TEST_F(StoreFile, AStoreDeletedWhileIdleIsMadeReadyWithoutAnExport) {
  auto p = start();
  ASSERT_TRUE(p->wait_for_output(" is checked and ready (in ", 30)) << p->out();
  test_support::UdpSender sender;
  for (std::uint32_t n = 0; n < 20; ++n) sender.send(port_, numbered_datagram(n));
  ASSERT_TRUE(stored_at_path(0, 20));
  fs::remove(db());
  if (!p->wait_for_output("db/pythonsqlite.db was deleted while flowtap wrote into it", 10)) {
    // The connection was let go before the file was deleted: nothing to find while idle.
    GTEST_SKIP() << "deleted more than a second after the last batch (a busy machine)";
  }
  EXPECT_TRUE(test_support::wait_until([&] { return readiness() == "ready"; }, 30)) << readiness();
  EXPECT_EQ(query(db(), "select count(*) from netflow_master"), 0);  // fresh, with its tables
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
}

// A store that cannot be made ready at start (a folder at the path) is tried again while no export
// comes: not ready meanwhile, and ready once the path can hold the store, with no export stored.
TEST_F(StoreFile, AStoreThatCouldNotBeMadeReadyIsTriedAgainWhileIdle) {
  fs::create_directory(db());
  auto p = start();
  ASSERT_TRUE(p->wait_for_output("unable to open database file", 30)) << p->out();
  EXPECT_TRUE(test_support::wait_until([&] {
    return readiness().find("unable to open database file") != std::string::npos;
  })) << readiness();
  fs::remove(db());
  EXPECT_TRUE(test_support::wait_until([&] { return readiness() == "ready"; }, 30)) << readiness();
  EXPECT_EQ(query(db(), "select count(*) from netflow_master"), 0);  // the store, with its tables
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  // Tried every second, written once.
  EXPECT_EQ(test_support::count_of(p->out(), "unable to open database file"), 1u) << p->out();
}

// A stop ends within the drain deadline however broken the store: here a folder where the file
// should be, with exports in hand that cannot be stored.
TEST_F(StoreFile, AStopWithABrokenStoreEndsWithinTheDrainDeadline) {
  fs::create_directory(db());
  auto p = start({"--drain-seconds", "2"});
  ASSERT_TRUE(p->wait_for_output("unable to open database file", 30)) << p->out();
  test_support::UdpSender sender;
  for (std::uint32_t n = 0; n < 50; ++n) sender.send(port_, numbered_datagram(n));
  EXPECT_TRUE(test_support::wait_until([&] {
    return readiness().find("unable to open database file") != std::string::npos;
  })) << readiness();
  // The stop comes once flowtap holds them: on a busy machine the intake may not have read
  // them yet when the line above is written.
  ASSERT_TRUE(test_support::wait_until([&] {
    return test_support::http_get(metrics_port_, "/metrics")
               .find("\nflowtap_datagrams_received_total 50\n") != std::string::npos;
  })) << test_support::http_get(metrics_port_, "/metrics");
  const auto stop_at = Clock::now();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  // The deadline, and room for a machine busy with other work; the 30 s above is what a stop
  // that ignored its deadline would take.
  EXPECT_LT(Clock::now() - stop_at, std::chrono::seconds(8));
  EXPECT_NE(p->out().find("Stopped before everything received was stored: 50 decoded exports"),
            std::string::npos)
      << p->out();
}

// Rows as a store of `rows` flows (24 to an export) holds them, made quickly in SQL.
void fill_store(const fs::path& db, std::int64_t rows) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  const std::string n = std::to_string(rows);
  const std::string sql =
      "pragma journal_mode=wal; pragma synchronous=off; begin;" + store::create_master_table_sql() +
      ";" + store::create_detail_table_sql() + ";" + store::create_detail_index_sql() +
      ";"
      "with recursive c(x) as (select 1 union all select x + 1 from c where x < " +
      n +
      " / 24) insert into netflow_master select x, 42, '192.0.2.1', '2055', '1.5' from c;"
      "with recursive c(x) as (select 0 union all select x + 1 from c where x < " +
      n +
      " - 1) insert into netflow_detail(master_id, IN_BYTES, IN_PKTS, IPV4_SRC_ADDR, "
      "IPV4_DST_ADDR) select x / 24 + 1, -1 - x, '10', '10.0.0.1', '10.0.0.2' from c;"
      "commit;";
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  sqlite3_close(c);
}

// The port opens first: with a store that another program holds locked, or of a million flow
// rows, an exporter that sends from flowtap's start loses nothing sent from a second after it
// (the socket binds within milliseconds; before, it waited for the store: 5 s for the lock).
// Those datagrams wait in the input queue while the store is made ready.
TEST_F(StoreFile, ThePortOpensBeforeTheStoreIsMadeReady) {
  fill_store(db(), 1000000);
  for (const bool locked : {true, false}) {
    SCOPED_TRACE(locked ? "locked" : "a million rows");
    sqlite3* holder = nullptr;
    if (locked) {
      ASSERT_EQ(sqlite3_open(db().c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    Exporter exporter(port_, std::chrono::milliseconds(1));
    const auto started = Clock::now();
    auto p = start();
    ASSERT_TRUE(test_support::wait_until([&] { return bound_now(port_); })) << p->out();
    const auto bound_after = Clock::now() - started;
    // Bound while the store cannot be made ready: flowtap waits for the lock (up to 5 s) after
    // the bind, not before it.
    if (locked) {
      EXPECT_EQ(p->out().find(" is checked and ready"), std::string::npos) << p->out();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (holder != nullptr) {
      sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(holder);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    exporter.stop();
    const std::uint32_t first = exporter.first_after(started + std::chrono::seconds(1));
    EXPECT_TRUE(stored_at_path(first, exporter.sent()))
        << missing(db(), first, exporter.sent()) << " bound after "
        << std::chrono::duration<double>(bound_after).count() << " s\n"
        << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait(30), 0);
    const std::string out = p->out();
    const auto listener_at = out.find("Starting the NetFlow listener");
    const auto ready_at = out.find(" is checked and ready");
    ASSERT_NE(listener_at, std::string::npos) << out;
    ASSERT_NE(ready_at, std::string::npos) << out;
    EXPECT_LT(listener_at, ready_at) << out;
  }
}

// The check of a large store at start is a statement like any other: the drain deadline
// interrupts it, and the stop ends with what waited in the input queue reported, nothing kept
// over the state the last run kept.
TEST_F(StoreFile, AStopWhileALargeStoreIsCheckedEndsAtTheDrainDeadline) {
  fill_store(db(), 1000000);  // about half a second of quick_check
  auto p = start({"--drain-seconds", "0.1"});
  ASSERT_TRUE(test_support::wait_until([&] { return bound_now(port_); })) << p->out();
  test_support::UdpSender sender;
  for (std::uint32_t n = 0; n < 50; ++n) sender.send(port_, numbered_datagram(n));
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  const std::string out = p->out();
  EXPECT_EQ(out.find(" is checked and ready"), std::string::npos) << out;
  EXPECT_NE(out.find("interrupted"), std::string::npos) << out;
  EXPECT_NE(out.find("Stopped before everything received was stored: 0 decoded exports, "),
            std::string::npos)
      << out;
  EXPECT_EQ(query(db(), "select count(*) from netflow_master"), 1000000 / 24);
  EXPECT_EQ(query(db(), "select count(*) from pragma_quick_check where quick_check = 'ok'"), 1);
}

}  // namespace
