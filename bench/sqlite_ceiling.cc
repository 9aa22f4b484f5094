// The reference for flowtap's storing: what SQLite itself can do on this machine with the rows
// flowtap stores from bench/collector_rate.sh's load (exports of 24 flows of the load generator's
// 21 fields), bound as flowtap binds them: addresses as text, and numbers as their decimal text,
// which is what the TEXT columns keep (bound as integers, SQLite would make that text itself for
// each one, and flowtap, which does not, would beat its own ceiling); into the same schema, with
// the same durability (write-ahead log, synchronous=FULL), one prepared statement per table, texts
// made beforehand and bound without a copy, and 256 exports per transaction (flowtap's largest
// batch). Nothing else: no decoding, no queues, no lines.
//   sqlite_ceiling DB_FILE [EXPORTS]
// Prints the rows per second and the CPU seconds (user and system) per million rows.
#include <sqlite3.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/schema.h"

namespace {

constexpr int kFlows = 24;
constexpr int kExportsPerTransaction = 256;
constexpr const char* kColumns[] = {
    "IPV4_SRC_ADDR",    "IPV4_DST_ADDR", "IPV4_NEXT_HOP", "L4_SRC_PORT", "L4_DST_PORT",
    "PROTOCOL",         "TCP_FLAGS",     "SRC_TOS",       "SRC_MASK",    "DST_MASK",
    "DIRECTION",        "SRC_VLAN",      "IN_BYTES",      "IN_PKTS",     "FIRST_SWITCHED",
    "LAST_SWITCHED",    "SRC_AS",        "DST_AS",        "INPUT_SNMP",  "OUTPUT_SNMP",
    "BGP_IPV4_NEXT_HOP"};
constexpr int kAddressColumns[] = {0, 1, 2, 20};

void check(sqlite3* db, int rc, const char* what) {
  if (rc == SQLITE_OK || rc == SQLITE_DONE || rc == SQLITE_ROW) return;
  throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
}

void exec(sqlite3* db, const std::string& sql) {
  check(db, sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), sql.c_str());
}

sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  check(db, sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), sql.c_str());
  return s;
}

bool is_address(int column) {
  for (int a : kAddressColumns) {
    if (a == column) return true;
  }
  return false;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int store_rows(int argc, char** argv);

int main(int argc, char** argv) {
  try {
    return store_rows(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sqlite_ceiling: %s\n", e.what());
    return 1;
  }
}

int store_rows(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sqlite_ceiling DB_FILE [EXPORTS]\n");
    return 2;
  }
  const long exports = argc > 2 ? std::stol(argv[2]) : 20000;
  sqlite3* db = nullptr;
  if (sqlite3_open(argv[1], &db) != SQLITE_OK) {
    std::fprintf(stderr, "sqlite_ceiling: cannot open %s\n", argv[1]);
    return 1;
  }
  exec(db, "PRAGMA synchronous=FULL");
  exec(db, store::create_master_table_sql());
  exec(db, store::create_detail_table_sql());
  exec(db, store::create_detail_index_sql());
  exec(db, "PRAGMA journal_mode=WAL");
  std::string sql = "insert into netflow_detail(master_id";
  std::string marks = "?";
  for (const char* c : kColumns) {
    sql.append(", ").append(c);
    marks.append(", ?");
  }
  sql.append(") values (").append(marks).append(")");
  sqlite3_stmt* master = prepare(
      db,
      "insert into netflow_master(organization_id, ip_address, node_id, epoc) values (?, ?, ?, ?)");
  sqlite3_stmt* detail = prepare(db, sql);

  // The rows' texts are made before the clock starts, a batch's worth used again and again: in
  // flowtap another thread (decoding) makes them, and the storing thread, whose ceiling this is,
  // only binds them.
  constexpr int kRowsMade = kExportsPerTransaction * kFlows;
  std::vector<std::string> texts(static_cast<std::size_t>(kRowsMade) * std::size(kColumns));
  for (int row = 0; row < kRowsMade; ++row) {
    const auto flow = static_cast<std::uint32_t>(row);
    for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) {
      char text[20];
      const int n =
          is_address(c)
              ? std::snprintf(text, sizeof text, "10.%u.%u.%u", (flow >> 16) & 255,
                              (flow >> 8) & 255, flow & 255)
              : static_cast<int>(
                    std::to_chars(text, text + sizeof text, 1000 + (flow * 7 + c) % 60000).ptr -
                    text);
      texts[static_cast<std::size_t>(row) * std::size(kColumns) + c] = std::string(text, n);
    }
  }

  const double cpu_before = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  std::size_t row = 0;
  for (long e = 0; e < exports; ++e) {
    if (e % kExportsPerTransaction == 0) exec(db, "BEGIN IMMEDIATE");
    sqlite3_bind_text(master, 1, "42", 2, SQLITE_STATIC);
    sqlite3_bind_text(master, 2, "127.0.0.1", 9, SQLITE_STATIC);
    sqlite3_bind_int64(master, 3, 40000);
    sqlite3_bind_double(master, 4, 1.7e9 + static_cast<double>(e) / 1000);
    check(db, sqlite3_step(master), "master row");
    sqlite3_reset(master);
    const sqlite3_int64 master_id = sqlite3_last_insert_rowid(db);
    for (int f = 0; f < kFlows; ++f, row = (row + 1) % kRowsMade) {
      sqlite3_bind_int64(detail, 1, master_id);
      for (int c = 0; c < static_cast<int>(std::size(kColumns)); ++c) {
        const std::string& text = texts[row * std::size(kColumns) + c];
        sqlite3_bind_text(detail, c + 2, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
      }
      check(db, sqlite3_step(detail), "flow row");
      sqlite3_reset(detail);
    }
    if (e % kExportsPerTransaction == kExportsPerTransaction - 1 || e == exports - 1)
      exec(db, "COMMIT");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_before;
  const double rows = static_cast<double>(exports) * kFlows;
  std::printf("sqlite_ceiling: %.0f rows in %.2f s: %.0f rows/s, %.2f CPU s per million rows\n",
              rows, seconds, rows / seconds, cpu / rows * 1e6);
  sqlite3_finalize(master);
  sqlite3_finalize(detail);
  sqlite3_close(db);
  return 0;
}
