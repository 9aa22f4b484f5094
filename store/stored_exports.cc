#include "store/stored_exports.h"

#include "store/write_transaction.h"

namespace store {
namespace {

constexpr const char* kLastId = " select max(id) from netflow_master ; ";
// Exports set aside (rejected_exports.h) are not read.
constexpr const char* kMasters =
    " select * from netflow_master where id > ? and id <= ? and id not in (select export_id from "
    "netflow_rejected) order by id limit ? ; ";
// Uses the master_id index; its order is master_id, then the detail row's id.
constexpr const char* kDetails =
    " select * from netflow_detail where master_id >= ? and master_id <= ? order by master_id, id "
    "; ";
// The master row must still be the one that was read: ids are given again once the largest
// row is deleted.
constexpr const char* kSameMaster =
    " id = ?1 and organization_id is ?2 and ip_address is ?3 and node_id is ?4 and epoc is ?5 ";
const std::string kDetailDelete =
    std::string(" delete from netflow_detail where master_id = ?1 and exists ") +
    "(select 1 from netflow_master where" + kSameMaster + ") ; ";
const std::string kMasterDelete =
    std::string(" delete from netflow_master where") + kSameMaster + "; ";
// With each flow row, the fields of its elements without a column, or null: one more column.
constexpr const char* kDetailsWithExtra =
    " select d.*, e.fields from netflow_detail d left join netflow_extra e on e.detail_id = d.id "
    "where d.master_id >= ? and d.master_id <= ? order by d.master_id, d.id ; ";
const std::string kExtraDelete =
    std::string(
        " delete from netflow_extra where detail_id in (select id from netflow_detail where "
        "master_id = ?1) and exists (select 1 from netflow_master where") +
    kSameMaster + ") ; ";
constexpr const char* kExtraTableExists =
    " select 1 from sqlite_master where type = 'table' and name = 'netflow_extra' ; ";
constexpr const char* kChanges = " select changes() ; ";
constexpr std::size_t kMasterColumns = 5;

void run_with_master(Statement& s, const StoredRow& master) {
  for (std::size_t i = 0; i < kMasterColumns && i < master.size(); ++i) {
    bind_value(s, static_cast<int>(i) + 1, master[i]);
  }
  s.step();
  s.reset();
}

std::int64_t changes(Database& db) {
  Statement& s = db.cached(kChanges);
  s.step();
  const std::int64_t n = s.column_int64(0);
  s.reset();
  return n;
}

}  // namespace

std::int64_t last_export_id(Database& db) {
  Statement& s = db.cached(kLastId);
  const std::int64_t last =
      s.step() && s.column_type(0) == Statement::Type::kInteger ? s.column_int64(0) : 0;
  s.reset();
  return last;
}

std::vector<StoredRow> read_masters(Database& db, std::int64_t after, std::int64_t last,
                                    int limit) {
  std::vector<StoredRow> masters;
  Statement& s = db.cached(kMasters);
  s.bind_int64(1, after);
  s.bind_int64(2, last);
  s.bind_int64(3, limit);
  while (s.step()) masters.push_back(read_row(s));
  s.reset();
  return masters;
}

bool has_extra_table(Database& db) {
  Statement& s = db.cached(kExtraTableExists);
  const bool exists = s.step();
  s.reset();
  return exists;
}

void visit_details(Database& db, const std::vector<StoredRow>& masters, const DetailVisitor& visit,
                   bool with_extra) {
  if (masters.empty()) return;
  const auto id_of = [&](std::size_t i) { return std::get<std::int64_t>(masters[i][0]); };
  Statement& details = db.cached(with_extra ? kDetailsWithExtra : kDetails);
  details.bind_int64(1, id_of(0));
  details.bind_int64(2, id_of(masters.size() - 1));
  // Reset however the visit ends, so the statement holds no read lock afterwards.
  struct Reset {
    Statement& s;
    ~Reset() { s.reset(); }
  } reset{details};
  std::size_t owner = 0;
  while (details.step()) {
    const std::int64_t master_id = details.column_int64(1);
    while (owner < masters.size() && id_of(owner) < master_id) ++owner;
    // Rows whose master is gone (left behind by an interrupted store) belong to no export.
    if (owner < masters.size() && id_of(owner) == master_id) visit(owner, details);
  }
}

std::size_t delete_exports(Database& db, const std::vector<StoredRow>& masters) {
  if (masters.empty()) return 0;
  WriteTransaction transaction(db);
  // Also where nothing writes the table any more: rows of an earlier run must not stay behind.
  const bool extra = has_extra_table(db);
  std::size_t deleted = 0;
  for (const StoredRow& master : masters) {
    if (extra) run_with_master(db.cached(kExtraDelete), master);
    run_with_master(db.cached(kDetailDelete), master);
    run_with_master(db.cached(kMasterDelete), master);
    deleted += static_cast<std::size_t>(changes(db));
  }
  transaction.commit();
  return deleted;
}

}  // namespace store
