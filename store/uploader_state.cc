/*
 * Keeps one row per endpoint digest: saving overwrites the row through its primary key, and
 * loading treats a missing or unusable value as no saved limit.
 */
#include "store/uploader_state.h"

namespace store {

std::string create_uploader_state_table_sql() {
  return "CREATE TABLE IF NOT EXISTS flowpost_state (endpoint_digest text PRIMARY KEY, "
         "concurrency_limit integer, saved_at real)";
}

std::optional<int> load_concurrency_limit(Database& db, const std::string& digest) {
  // SQLite may hold text or a real in an integer column; the typeof test drops such rows before
  // column_int64 could turn them into a number.
  Statement& s = db.cached(
      "select concurrency_limit from flowpost_state where endpoint_digest = ? and "
      "typeof(concurrency_limit) = 'integer'");
  s.bind_text(1, digest);
  std::optional<int> limit;
  if (s.step()) {
    const std::int64_t value = s.column_int64(0);
    // A row edited by hand to something no limit can be is no saved limit.
    if (value >= 1 && value <= 1000000) limit = static_cast<int>(value);
  }
  s.reset();
  return limit;
}

void save_concurrency_limit(Database& db, const std::string& digest, int limit, double when) {
  Statement& s = db.cached(
      "insert or replace into flowpost_state (endpoint_digest, concurrency_limit, saved_at) "
      "values (?, ?, ?)");
  s.bind_text(1, digest);
  s.bind_int64(2, limit);
  s.bind_double(3, when);
  s.step();
  s.reset();
}

}  // namespace store
