/*
 * Keeps the set-aside list as rows that only refer to netflow_master by id, so listing an export
 * or releasing it never touches its own data.
 */
#include "store/rejected_exports.h"

#include "store/write_transaction.h"

namespace store {

std::string create_rejected_table_sql() {
  return "CREATE TABLE IF NOT EXISTS netflow_rejected (export_id integer PRIMARY KEY, status "
         "integer, rejected_at real)";
}

bool set_aside_export(Database& db, std::int64_t id, long status, double when) {
  // The values are selected from the master row, so an export already gone inserts nothing. A
  // second rejection replaces the first row.
  Statement& s = db.cached(
      "insert or replace into netflow_rejected (export_id, status, rejected_at) select id, ?, ? "
      "from netflow_master where id = ?");
  s.bind_int64(1, status);
  s.bind_double(2, when);
  s.bind_int64(3, id);
  s.step();
  s.reset();
  // Must directly follow the insert: another write on this connection would change the number.
  Statement& changed = db.cached("select changes()");
  changed.step();
  const bool done = changed.column_int64(0) > 0;
  changed.reset();
  return done;
}

std::int64_t count_rejected(Database& db) {
  Statement& s = db.cached(
      "select count(*) from netflow_rejected where export_id in (select id from netflow_master)");
  const std::int64_t n = s.step() ? s.column_int64(0) : 0;
  s.reset();
  return n;
}

std::int64_t requeue_rejected(Database& db) {
  WriteTransaction t(db);
  // Counted before the delete: of five rows with two exports gone, this returns 3.
  const std::int64_t stored = count_rejected(db);
  db.exec("delete from netflow_rejected");
  t.commit();
  return stored;
}

void forget_missing_rejected(Database& db) {
  db.exec("delete from netflow_rejected where export_id not in (select id from netflow_master)");
}

}  // namespace store
