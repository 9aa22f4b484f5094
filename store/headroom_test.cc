#include "store/headroom.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "store/db_helper.h"
#include "store/stored_exports.h"
#include "tests/support/stored_exports.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

// An export of 30 flows of about 20 fields, as a v5 router sends them.
PreparedExport sample_export(int n) {
  decoder::ExportPacket p;
  p.header.version = 5;
  for (int i = 0; i < 30; ++i) {
    decoder::FlowRecord r;
    r.set("IPV4_SRC_ADDR", "10.0." + std::to_string(n % 256) + "." + std::to_string(i));
    r.set("IPV4_DST_ADDR", std::string("198.51.100.7"));
    for (const char* name :
         {"IN_BYTES", "IN_PKTS", "FIRST_SWITCHED", "LAST_SWITCHED", "INPUT_SNMP", "OUTPUT_SNMP",
          "L4_SRC_PORT", "L4_DST_PORT", "PROTOCOL", "TCP_FLAGS", "SRC_TOS", "SRC_AS", "DST_AS"}) {
      r.set(name, std::uint64_t(100000 + n * 30 + i));
    }
    p.flows.push_back(std::move(r));
  }
  p.header.count = 30;
  return prepare_export(1700000000.0 + n, ClientAddress{"192.0.2.1", 2055}, p);
}

// Stores batches of 16 exports as the collector does (a connection per batch, its growth limited
// by `headroom`) until one fails or `most` batches are in. Returns the failure, if any.
std::optional<DbError> store_until_full(const std::string& file, std::uint64_t headroom, int most,
                                        int& next) {
  for (int b = 0; b < most; ++b) {
    Connection conn = DbHelper::open_connection(file);
    keep_headroom(*conn, file, headroom);
    std::vector<PreparedExport> batch;
    for (int i = 0; i < 16; ++i) batch.push_back(sample_export(next + i));
    const BatchResult result = DbHelper::db_insert_batch(conn.get(), batch, "42");
    if (result.failure) return result.failure;
    next += 16;
  }
  return std::nullopt;
}

std::vector<StoredRow> first_masters(Database& db, int n) {
  std::vector<StoredRow> masters;
  for (auto& e : test_support::read_exports(db, 0, last_export_id(db), n))
    masters.push_back(e.master);
  return masters;
}

std::int64_t scalar(Database& db, const std::string& sql) {
  Statement& s = db.cached(sql);
  s.step();
  const std::int64_t v = s.column_int64(0);
  s.reset();
  return v;
}

class Headroom : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directory(dir_.path() / "db"); }
  void make_schema() { DbHelper::make_schema(*DbHelper::open_connection(db_file())); }
  std::string db_file() const { return (dir_.path() / "db" / "pythonsqlite.db").string(); }

  // The full disk's way out, as the two programs meet it: the collector's growth stops with
  // "database or disk is full" (a failure that may pass), the uploader (no limit of its own)
  // still deletes accepted exports, and the collector then stores again in the pages they freed.
  void full_then_freed(std::uint64_t headroom) {
    Connection uploader = DbHelper::open_connection(db_file(), Durability::kNormal);
    const auto full = store_until_full(db_file(), headroom, 2000, next_);
    ASSERT_TRUE(full) << "never full after " << next_ << " exports";
    EXPECT_EQ(full->code, SQLITE_FULL);
    EXPECT_STREQ(full->what(), "database or disk is full");
    EXPECT_TRUE(full->may_pass());
    const std::int64_t stored = scalar(*uploader, "select count(*) from netflow_master");
    EXPECT_EQ(stored, next_);

    std::size_t deleted = 0;
    for (int group = 0; group < 3; ++group)
      deleted += delete_exports(*uploader, first_masters(*uploader, 100));
    EXPECT_EQ(deleted, std::min<std::size_t>(300, static_cast<std::size_t>(stored)));

    const int before = next_;
    const auto again = store_until_full(db_file(), headroom, 4, next_);
    EXPECT_FALSE(again) << again->what();
    EXPECT_EQ(next_, before + 64);
    EXPECT_EQ(scalar(*uploader, "select count(*) from netflow_master"), stored - deleted + 64);
    Statement& check = uploader->cached("pragma integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.column_text(0), "ok");
    check.reset();
  }

  test_support::TempDir dir_;
  int next_ = 0;  // exports stored so far
};

// A headroom above the free space lets the database grow no more, on any file system.
TEST_F(Headroom, GrowthStopsAtTheHeadroomAndFreedPagesAreUsedAgain) {
  // A first store with room to grow, so that there is something to free.
  make_schema();
  ASSERT_FALSE(store_until_full(db_file(), 0, 30, next_));
  full_then_freed(free_bytes_beside(db_file()) + (1ull << 30));
}

// On a real file system of 16 MiB with the collector's own headroom: the deletes that free space
// always fit. Needs to mount a tmpfs (root in a mount namespace that permits it).
TEST_F(Headroom, SmallFileSystemFillsUpAndComesBack) {
  const std::string db_dir = (dir_.path() / "db").string();
  if (geteuid() != 0 || mount("tmpfs", db_dir.c_str(), "tmpfs", 0, "size=16m") != 0) {
    GTEST_SKIP() << "mounting a tmpfs is not permitted here: "
                 << std::generic_category().message(errno);
  }
  struct Unmount {
    const std::string& dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
  } unmount{db_dir};
  make_schema();
  full_then_freed(kHeadroomBytes);
  EXPECT_GE(free_bytes_beside(db_file()), kHeadroomBytes / 2);
}

TEST(HeadroomRule, PageLimit) {
  struct Case {
    std::int64_t pages;
    std::uint64_t free_bytes, headroom;
    std::int64_t limit;
  };
  const Case cases[] = {
      {10, 100 * 4096 + 1000, 1000, 60},  // half the room above the headroom: WAL, then the file
      {10, 1000, 1000, 10},               // at the headroom: no growth, the freed pages only
      {10, 500, 1000, 10},                // below it (the log grew): still never below its pages
      {0, 8191, 0, 0},                    // less than one page pair
  };
  for (const auto& c : cases)
    EXPECT_EQ(page_limit(c.pages, 4096, c.free_bytes, c.headroom), c.limit);
}

}  // namespace
}  // namespace store
