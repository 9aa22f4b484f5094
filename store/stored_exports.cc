#include "store/stored_exports.h"

#include "store/write_transaction.h"

namespace store {
namespace {

constexpr const char* kLastId = " select max(id) from netflow_master ; ";
constexpr const char* kMasters =
    " select * from netflow_master where id > ? and id <= ? order by id limit ? ; ";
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

std::vector<StoredExport> read_exports(Database& db, std::int64_t after, std::int64_t last,
                                       int limit) {
  std::vector<StoredExport> exports;
  Statement& masters = db.cached(kMasters);
  masters.bind_int64(1, after);
  masters.bind_int64(2, last);
  masters.bind_int64(3, limit);
  while (masters.step()) exports.push_back({read_row(masters), {}});
  masters.reset();
  if (exports.empty()) return exports;

  Statement& details = db.cached(kDetails);
  details.bind_int64(1, exports.front().id());
  details.bind_int64(2, exports.back().id());
  auto owner = exports.begin();
  while (details.step()) {
    const std::int64_t master_id = details.column_int64(1);
    while (owner != exports.end() && owner->id() < master_id) ++owner;
    // Rows whose master is gone (left behind by an interrupted store) belong to no export.
    if (owner != exports.end() && owner->id() == master_id)
      owner->detail.push_back(read_row(details));
  }
  details.reset();
  return exports;
}

std::size_t delete_exports(Database& db, const std::vector<StoredRow>& masters) {
  if (masters.empty()) return 0;
  WriteTransaction transaction(db);
  std::size_t deleted = 0;
  for (const StoredRow& master : masters) {
    run_with_master(db.cached(kDetailDelete), master);
    run_with_master(db.cached(kMasterDelete), master);
    deleted += static_cast<std::size_t>(changes(db));
  }
  transaction.commit();
  return deleted;
}

}  // namespace store
