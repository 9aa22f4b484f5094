#include "collector/checked_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include "collector/collector_health.h"
#include "metrics/registry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace collector {
namespace {

namespace fs = std::filesystem;

std::int64_t count_in(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      n = sqlite3_column_int64(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

double counter(const std::string& name, const std::string& cause = "") {
  const std::string text = metrics::Registry::global().render();
  const std::string series = cause.empty() ? name + " " : name + "{cause=\"" + cause + "\"} ";
  const auto at = text.find("\n" + series);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + 1 + series.size()));
}

class CheckedStoreTest : public ::testing::Test {
 protected:
  CheckedStoreTest() : clock_(1767571200), store_(path().string(), clock_, active_) {
    fs::create_directory(dir_.path() / "db");  // 2026-01-05T00:00:00Z above
    collector_health().bound(true);
  }

  fs::path path() const { return dir_.path() / "db" / "pythonsqlite.db"; }

  // One export of `flows` flow rows stored as the export loop stores it: checked before, committed,
  // checked after; `after_commit` runs between the commit and the check. Returns what
  // `committed` said.
  bool store_one(std::size_t flows, const std::function<void()>& after_commit = {}) {
    decoder::ExportPacket packet;
    packet.flows.resize(flows);
    const std::vector<store::PreparedExport> batch{
        store::prepare_export(1.0, {"192.0.2.9", 9995}, packet)};
    store_.verify(batch.size());
    store::Database& db = store_.open();
    const store::BatchResult result = store::DbHelper::db_insert_batch(&db, batch, "7");
    EXPECT_FALSE(result.failure) << result.failure->what();
    if (after_commit) after_commit();
    return store_.committed(batch.size());
  }

  std::int64_t flows_at_path() const {
    return count_in(path(), "select count(*) from netflow_detail");
  }

  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "db")) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempDir dir_;
  test_support::FakeClock clock_;
  ActiveConnection active_;
  CheckedStore store_;
};

// Each way the file can stop being the store while flowtap writes into it: the commit that may
// have gone to the old file is reported, the batch goes again into the file at the path, the old
// file's log never becomes the new file's, and readiness says so until an export is stored.
TEST_F(CheckedStoreTest, ACommitThatWentToAFileNoLongerAtThePathIsStoredAgainThere) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fault;
    const char* cause;
    std::vector<std::string> aside;  // files kept beside the new store
  };
  const std::vector<Case> cases = {
      {"deleted",
       [](const fs::path& p) { fs::remove(p); },
       "deleted",
       {"pythonsqlite.db.deleted-20260105T000000Z-shm",
        "pythonsqlite.db.deleted-20260105T000000Z-wal"}},
      {"renamed over",
       [](const fs::path& p) {
         std::ofstream(p.string() + ".new");  // an empty file: a store to be
         fs::rename(p.string() + ".new", p);
       },
       "replaced",
       {"pythonsqlite.db.replaced-20260105T000000Z-shm",
        "pythonsqlite.db.replaced-20260105T000000Z-wal"}},
      {"truncated",
       [](const fs::path& p) { fs::resize_file(p, 0); },
       "truncated",
       {"pythonsqlite.db.truncated-20260105T000000Z",
        "pythonsqlite.db.truncated-20260105T000000Z-shm",
        "pythonsqlite.db.truncated-20260105T000000Z-wal"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(dir_.path() / "db")) fs::remove(entry);
    collector_health().storing_succeeded();
    const double before = counter("flowtap_store_reopened_total", c.cause);
    // Enough rows that the checkpoint has written pages into the file before the fault.
    ASSERT_TRUE(store_one(2000));
    { store::Connection other = store::DbHelper::open_connection(path().string()); }
    ASSERT_TRUE(store_one(3));
    EXPECT_FALSE(store_one(5, [&] { c.fault(path()); }));  // the commit went to the old file
    EXPECT_NE(collector_health().not_ready().find(c.cause), std::string::npos)
        << collector_health().not_ready();
    EXPECT_EQ(counter("flowtap_store_reopened_total", c.cause), before + 1);
    ASSERT_TRUE(store_one(5));  // again, into the file at the path
    EXPECT_EQ(collector_health().not_ready(), "");
    EXPECT_EQ(flows_at_path(), 5);
    std::vector<std::string> expected = c.aside;
    expected.insert(expected.begin(), "pythonsqlite.db");
    expected.insert(expected.begin() + 1, {"pythonsqlite.db-shm", "pythonsqlite.db-wal"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(files(), expected);
    store_.release();
    EXPECT_EQ(flows_at_path(), 5);  // its log checkpointed into it, and nothing else
  }
}

// A file replaced while no batch is being stored is let go before the next one, and the idle
// release checks as well: the old file's log is moved out of the new file's way at once.
TEST_F(CheckedStoreTest, AFileReplacedBetweenBatchesOrWhileIdleIsLetGoBeforeItIsWritten) {
  ASSERT_TRUE(store_one(4));
  fs::remove(path());
  EXPECT_TRUE(store_.release());  // let go: the file at the path is to be opened
  EXPECT_FALSE(fs::exists(path().string() + "-wal"));
  EXPECT_NE(collector_health().not_ready().find("was deleted"), std::string::npos);
  // Opened while still idle, as the export loop does: ready without an export stored.
  store_.open();
  EXPECT_EQ(collector_health().not_ready(), "");
  EXPECT_EQ(count_in(path(), "select count(*) from netflow_master"), 0);  // fresh, with tables
  EXPECT_FALSE(store_.release());
  ASSERT_TRUE(store_one(2));
  EXPECT_EQ(flows_at_path(), 2);

  fs::remove(path());
  ASSERT_TRUE(store_one(3));  // found before the batch: committed to the new file at once
  EXPECT_EQ(flows_at_path(), 3);
}

// A store made smaller by a VACUUM by hand is shorter and whole: it stays the store.
TEST_F(CheckedStoreTest, AStoreShrunkByAVacuumIsNotTakenForATruncatedOne) {
  ASSERT_TRUE(store_one(3000));
  store::Connection other = store::DbHelper::open_connection(path().string());
  other->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(store_one(1));  // sees the file at its full size
  const auto before = fs::file_size(path());
  other->exec("delete from netflow_detail; delete from netflow_master; vacuum");
  other->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  other.reset();
  ASSERT_LT(fs::file_size(path()), before);
  ASSERT_TRUE(store_one(2));
  EXPECT_EQ(flows_at_path(), 2);
  EXPECT_EQ(files(), (std::vector<std::string>{"pythonsqlite.db", "pythonsqlite.db-shm",
                                               "pythonsqlite.db-wal"}));
}

// Writes random bytes over the root page of netflow_detail, which every statement on the table
// reads, and over every seventh page after the third.
void damage(const fs::path& file) {
  const std::int64_t root = count_in(file,
                                     "select rootpage from sqlite_master where name = "
                                     "'netflow_detail'");
  ASSERT_GT(root, 1);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  std::mt19937 random(7);
  const auto size = static_cast<std::int64_t>(fs::file_size(file));
  std::vector<std::int64_t> at{(root - 1) * 4096};
  for (std::int64_t page = 3; page * 4096 < size; page += 7) at.push_back(page * 4096 + 100);
  for (const std::int64_t offset : at) {
    f.seekp(offset);
    for (int i = 0; i < 200; ++i) f.put(static_cast<char>(random()));
  }
}

// A damaged file is set aside whole, with its log, and a fresh store takes its place: at the
// first open (quick_check) and when a statement reports the damage.
TEST_F(CheckedStoreTest, ADamagedStoreIsSetAsideAndAFreshOneTakesItsPlace) {
  ASSERT_TRUE(store_one(3000));
  store_.release();
  const double before = counter("flowtap_store_set_aside_total");
  damage(path());
  CheckedStore fresh_start(path().string(), clock_, active_);
  store::Database& db = fresh_start.open();
  EXPECT_EQ(counter("flowtap_store_set_aside_total"), before + 1);
  EXPECT_TRUE(fs::exists(path().string() + ".damaged-20260105T000000Z"));
  EXPECT_EQ(count_in(path(), "select count(*) from netflow_master"), 0);  // fresh, with tables
  // The fresh store is the file at the path, open and ready: no export needs to come first.
  EXPECT_EQ(collector_health().not_ready(), "");
  (void)db;

  // Damage found by a statement on a file already checked: it is told once, checked, and set
  // aside; the second one in the same second gets a name of its own.
  decoder::ExportPacket packet;
  packet.flows.resize(3000);
  const std::vector<store::PreparedExport> batch{
      store::prepare_export(1.0, {"192.0.2.9", 9995}, packet)};
  ASSERT_FALSE(store::DbHelper::db_insert_batch(&fresh_start.open(), batch, "7").failure);
  ASSERT_TRUE(fresh_start.committed(1));
  fresh_start.release();
  damage(path());
  store::BatchResult result = store::DbHelper::db_insert_batch(&fresh_start.open(), batch, "7");
  ASSERT_TRUE(result.failure);
  EXPECT_TRUE(result.failure->damaged()) << result.failure->what();
  fresh_start.failed(*result.failure);
  EXPECT_EQ(counter("flowtap_store_set_aside_total"), before + 2);
  EXPECT_TRUE(fs::exists(path().string() + ".damaged-20260105T000000Z-2"));
  result = store::DbHelper::db_insert_batch(&fresh_start.open(), batch, "7");
  EXPECT_FALSE(result.failure);
  EXPECT_TRUE(fresh_start.committed(1));
  EXPECT_EQ(flows_at_path(), 3000);
}

// A clock that runs `on_read` whenever its time is read: a set-aside reads it for the names of
// the files it moves, after it has closed the damaged file's connection.
class ClockWithHook : public test_support::FakeClock {
 public:
  using FakeClock::FakeClock;
  double now() const override {
    if (on_read) on_read();
    return FakeClock::now();
  }
  std::function<void()> on_read;
};

// A hard stop (a second signal, the drain deadline) while a damaged store is set aside at open
// reaches no closed connection: the damaged file's is unregistered before it is destroyed.
TEST_F(CheckedStoreTest, AHardStopDuringASetAsideReachesNoClosedConnection) {
  ASSERT_TRUE(store_one(3000));
  store_.release();
  damage(path());
  ClockWithHook clock(1767571200);
  ActiveConnection active;
  CheckedStore opening(path().string(), clock, active);
  std::optional<bool> registered;
  clock.on_read = [&] {
    if (registered) return;
    registered = active.in_use();
    active.interrupt();  // a registered, destroyed connection: a use after free (ASan says so)
  };
  try {
    opening.open();
  } catch (const store::DbError&) {
    // The fresh store's check may be interrupted too; either way nothing of it is used here.
  }
  ASSERT_TRUE(registered.has_value()) << "the set-aside did not read the clock";
  EXPECT_FALSE(*registered) << "the closed connection was still the one a hard stop interrupts";
  EXPECT_TRUE(fs::exists(path().string() + ".damaged-20260105T000000Z"));
}

}  // namespace
}  // namespace collector
