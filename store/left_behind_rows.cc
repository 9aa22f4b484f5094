#include "store/left_behind_rows.h"

#include "store/write_transaction.h"

namespace store {
namespace {

constexpr const char* kLeftBehind =
    " from netflow_detail where master_id is null or not exists (select 1 from netflow_master "
    "where netflow_master.id = netflow_detail.master_id)";

// The elements without a column of flow rows that are gone (called after the schema is made,
// so the table is there).
constexpr const char* kExtraLeftBehind =
    "delete from netflow_extra where not exists (select 1 from netflow_detail "
    "where netflow_detail.id = netflow_extra.detail_id)";

constexpr const char* kAboveLastExport =
    " from netflow_detail where master_id > (select coalesce(max(id), 0) from netflow_master)";

}  // namespace

void delete_flow_rows_above_last_export(Database& db, bool with_extra) {
  if (with_extra) {
    Statement& extra =
        db.cached(std::string("delete from netflow_extra where detail_id in (select id") +
                  kAboveLastExport + ")");
    extra.step();
    extra.reset();
  }
  Statement& detail = db.cached(std::string("delete") + kAboveLastExport);
  detail.step();
  detail.reset();
}

std::size_t delete_left_behind_flow_rows(Database& db) {
  WriteTransaction transaction(db);
  Statement& count = db.cached(std::string("select count(*)") + kLeftBehind);
  count.step();
  const auto rows = static_cast<std::size_t>(count.column_int64(0));
  count.reset();
  if (rows == 0) return 0;  // the transaction rolls back: nothing was written
  db.exec(std::string("delete") + kLeftBehind);
  db.exec(kExtraLeftBehind);
  transaction.commit();
  return rows;
}

}  // namespace store
