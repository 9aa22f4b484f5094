/*
 * Records exports as set aside in netflow_rejected and counts, releases or prunes those records.
 * Rows are written by copying straight from netflow_master, and one shared join condition decides
 * later whether a row still names a stored export. The table must be created and upgraded first,
 * because that condition and the insert use the columns an older table lacks.
 */
#include "store/rejected_exports.h"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include "store/write_transaction.h"

namespace store {
namespace {

// The master's columns, copied as they are (no type, so no conversion): compared with `is`, so
// that a null matches a null.
constexpr const char* kNamesMaster =
    "r.export_id = m.id and r.organization_id is m.organization_id and r.ip_address is "
    "m.ip_address and r.node_id is m.node_id and r.epoc is m.epoc";
constexpr const char* kColumns = "select name from pragma_table_info('netflow_rejected')";

// The columns added since the table held only export_id, status and rejected_at, in order.
constexpr std::array kAddedColumns = {"organization_id", "ip_address", "node_id", "epoc", "reason"};

std::vector<std::string> missing_columns(Database& db) {
  std::set<std::string> present;
  Statement& s = db.cached(kColumns);
  while (s.step()) present.insert(s.column_text(0));
  s.reset();
  std::vector<std::string> missing;
  for (const char* name : kAddedColumns) {
    if (!present.count(name)) missing.emplace_back(name);
  }
  return missing;
}

// Must directly follow the write it asks about: SQLite's changes() reports the last completed
// insert, update or delete, and a select leaves it untouched.
std::int64_t changes(Database& db) {
  Statement& s = db.cached("select changes()");
  s.step();
  const std::int64_t n = s.column_int64(0);
  s.reset();
  return n;
}

}  // namespace

std::string create_rejected_table_sql() {
  return "CREATE TABLE IF NOT EXISTS netflow_rejected (export_id integer PRIMARY KEY, status "
         "integer, rejected_at real, organization_id, ip_address, node_id, epoc, reason text)";
}

const char* rejected_names_master_sql() { return kNamesMaster; }

void upgrade_rejected_table(Database& db) {
  if (missing_columns(db).empty()) return;
  // Both programs make the schema: the first to take the write lock upgrades, the other then
  // finds the columns there.
  WriteTransaction t(db);
  const std::vector<std::string> missing = missing_columns(db);
  for (const std::string& name : missing) {
    db.exec("alter table netflow_rejected add column " + name + (name == "reason" ? " text" : ""));
  }
  // Filled only when the master's columns were just added. A table lacking only `reason` gives
  // missing = {reason} and skips this, since refilling would rename old rows after whichever
  // export holds the id now.
  if (std::find(missing.begin(), missing.end(), "epoc") != missing.end()) {
    db.exec(
        "update netflow_rejected set (organization_id, ip_address, node_id, epoc) = (select "
        "organization_id, ip_address, node_id, epoc from netflow_master m where m.id = "
        "netflow_rejected.export_id)");
  }
  t.commit();
}

// When no master row matches all five values, the select yields nothing, so an existing row with
// that id is not replaced and the change count of 0 becomes false.
bool set_aside_export(Database& db, const StoredRow& master, long status, double when,
                      const std::string& reason) {
  Statement& s = db.cached(
      "insert or replace into netflow_rejected (export_id, status, rejected_at, organization_id, "
      "ip_address, node_id, epoc, reason) select id, ?6, ?7, organization_id, ip_address, "
      "node_id, epoc, ?8 from netflow_master where id = ?1 and organization_id is ?2 and "
      "ip_address is ?3 and node_id is ?4 and epoc is ?5");
  // Column i goes to parameter i + 1: the id at 0 to ?1, epoc at 4 to ?5.
  for (std::size_t i = 0; i < 5 && i < master.size(); ++i) {
    bind_value(s, static_cast<int>(i) + 1, master[i]);
  }
  s.bind_int64(6, status);
  s.bind_double(7, when);
  bind_value(s, 8, reason.empty() ? StoredValue{Null{}} : StoredValue{reason});
  s.step();
  s.reset();
  return changes(db) > 0;
}

std::int64_t count_rejected(Database& db) {
  Statement& s =
      db.cached(std::string("select count(*) from netflow_rejected r join netflow_master m on ") +
                kNamesMaster);
  const std::int64_t n = s.step() ? s.column_int64(0) : 0;
  s.reset();
  return n;
}

std::int64_t requeue_rejected(Database& db) {
  WriteTransaction t(db);
  // Counted before the delete, which removes the rows the join needs.
  const std::int64_t stored = count_rejected(db);
  db.exec("delete from netflow_rejected");
  t.commit();
  return stored;
}

// `not in` would match nothing if the list held a null; export_id is the integer primary key, so
// it cannot.
void forget_missing_rejected(Database& db) {
  db.exec(std::string("delete from netflow_rejected where export_id not in (select r.export_id "
                      "from netflow_rejected r join netflow_master m on ") +
          kNamesMaster + ")");
}

}  // namespace store
