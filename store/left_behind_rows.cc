#include "store/left_behind_rows.h"

#include <optional>

#include "store/write_transaction.h"

namespace store {
namespace {

// Each an index range on netflow_detail(master_id): empty, two seeks.
constexpr const char* kAboveHighest =
    " from netflow_detail where master_id > (select coalesce(max(id), 0) from netflow_master)";
constexpr const char* kWithoutExport = " from netflow_detail where master_id is null";

std::string extra_delete(const char* where) {
  return std::string("delete from netflow_extra where detail_id in (select id") + where + ")";
}

std::string detail_delete(const char* where) { return std::string("delete") + where; }

std::string any_left(const char* where) {
  return std::string("select exists (select 1") + where + ")";
}

// A read, which waits for no writer: a start whose store another program holds locked does not
// wait for the lock when there is nothing to delete, as there nearly always is.
bool any_left_behind(Database& db) {
  for (const char* where : {kAboveHighest, kWithoutExport}) {
    Statement& any = db.cached(any_left(where));
    any.step();
    const bool found = any.column_int64(0) != 0;
    any.reset();
    if (found) return true;
  }
  return false;
}

std::size_t delete_rows(Database& db, const char* where, bool with_extra) {
  if (with_extra) {
    Statement& extra = db.cached(extra_delete(where));
    extra.step();
    extra.reset();
  }
  Statement& detail = db.cached(detail_delete(where));
  detail.step();
  detail.reset();
  return static_cast<std::size_t>(db.changes());
}

}  // namespace

std::size_t delete_left_behind_flow_rows(Database& db, bool with_extra) {
  std::optional<WriteTransaction> own;
  if (!db.in_transaction()) {
    if (!any_left_behind(db)) return 0;
    own.emplace(db);
  }
  const std::size_t rows =
      delete_rows(db, kAboveHighest, with_extra) + delete_rows(db, kWithoutExport, with_extra);
  if (own) own->commit();
  return rows;
}

std::vector<std::string> left_behind_statements() {
  std::vector<std::string> all;
  for (const char* where : {kAboveHighest, kWithoutExport}) {
    all.push_back(any_left(where));
    all.push_back(extra_delete(where));
    all.push_back(detail_delete(where));
  }
  return all;
}

}  // namespace store
