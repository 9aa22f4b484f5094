#include "store/stored_exports.h"

#include <algorithm>

#include "store/rejected_exports.h"
#include "store/write_transaction.h"

namespace store {
namespace {

constexpr const char* kLastId = " select max(id) from netflow_master ; ";
// Exports set aside (rejected_exports.h) are not read.
const std::string kMasters =
    std::string(
        " select * from netflow_master m where id > ? and id <= ? and not exists (select 1 "
        "from netflow_rejected r where ") +
    rejected_names_master_sql() + ") order by id limit ? ; ";
// The master row must still be the one that was read: ids are given again once the largest
// row is deleted.
constexpr const char* kSameMaster =
    " id = ?1 and organization_id is ?2 and ip_address is ?3 and node_id is ?4 and epoc is ?5 ";
const std::string kDetailDelete =
    std::string(" delete from netflow_detail where master_id = ?1 and exists ") +
    "(select 1 from netflow_master where" + kSameMaster + ") ; ";
const std::string kMasterDelete =
    std::string(" delete from netflow_master where") + kSameMaster + "; ";
const std::string kExtraDelete =
    std::string(
        " delete from netflow_extra where detail_id in (select id from netflow_detail where "
        "master_id = ?1) and exists (select 1 from netflow_master where") +
    kSameMaster + ") ; ";
constexpr const char* kExtraTableExists =
    " select 1 from sqlite_master where type = 'table' and name = 'netflow_extra' ; ";
// Most stores hold no extra fields at all: their exports' deletes need not look for any.
constexpr const char* kExtraRowsExist = " select exists (select 1 from netflow_extra) ; ";
constexpr const char* kChanges = " select changes() ; ";
constexpr const char* kDetailColumns =
    " select name from pragma_table_info('netflow_detail') order by cid ; ";
// The function the details query hands each flow row to (Database::define_function).
constexpr const char* kVisitRow = "visit_flow_row";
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

std::string quoted_name(const std::string& name) {
  std::string quoted = "d.\"";
  for (const char c : name) {
    quoted.push_back(c);
    if (c == '"') quoted.push_back('"');
  }
  return quoted + '"';
}

// Each flow row of a range of exports handed to kVisitRow: every column of the table as it is
// in the file (select * would give them), then with `with_extra` the fields of its elements
// without a column, or null. Through the index on master_id, in the order master_id, id.
std::string details_sql(Database& db, bool with_extra) {
  std::string columns;
  Statement& names = db.cached(kDetailColumns);
  while (names.step()) {
    if (!columns.empty()) columns += ", ";
    columns += quoted_name(names.column_text(0));
  }
  names.reset();
  if (with_extra) columns += ", e.fields";
  return std::string(" select ") + kVisitRow + "(" + columns + ") from netflow_detail d " +
         (with_extra ? "left join netflow_extra e on e.detail_id = d.id " : "") +
         "where d.master_id >= ? and d.master_id <= ? order by d.master_id, d.id ; ";
}

bool extra_rows_exist(Database& db) {
  Statement& s = db.cached(kExtraRowsExist);
  const bool exist = s.step() && s.column_int64(0) != 0;
  s.reset();
  return exist;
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
  // The rows come to the function as the statement makes them, each handed on without a call
  // into SQLite per column: on a table of some 120 columns, mostly NULL, those calls cost as
  // much as the serialising.
  db.define_function(kVisitRow, [&](const RowValues& row) {
    const std::int64_t master_id = row.column_int64(1);
    const auto owner = std::lower_bound(masters.begin(), masters.end(), master_id,
                                        [](const StoredRow& master, std::int64_t id) {
                                          return std::get<std::int64_t>(master[0]) < id;
                                        });
    // Rows whose master is gone (left behind by an interrupted store) belong to no export.
    if (owner != masters.end() && std::get<std::int64_t>((*owner)[0]) == master_id) {
      visit(static_cast<std::size_t>(owner - masters.begin()), row);
    }
  });
  Statement& details = db.cached(details_sql(db, with_extra));
  details.bind_int64(1, id_of(0));
  details.bind_int64(2, id_of(masters.size() - 1));
  // Reset however the visit ends, so the statement holds no read lock afterwards, and leave no
  // function behind that refers to this call's masters.
  struct Reset {
    Database& db;
    Statement& s;
    ~Reset() {
      s.reset();
      db.define_function(kVisitRow, [](const RowValues&) {});
    }
  } reset{db, details};
  while (details.step()) {
  }
}

std::size_t delete_exports(Database& db, const std::vector<StoredRow>& masters,
                           const std::function<void(Database&)>& also) {
  if (masters.empty()) return 0;
  WriteTransaction transaction(db);
  // Also where nothing writes the table any more: rows of an earlier run must not stay behind.
  // Looked at inside the write transaction, so no row can come meanwhile.
  const bool extra = has_extra_table(db) && extra_rows_exist(db);
  std::size_t deleted = 0;
  for (const StoredRow& master : masters) {
    if (extra) run_with_master(db.cached(kExtraDelete), master);
    run_with_master(db.cached(kDetailDelete), master);
    run_with_master(db.cached(kMasterDelete), master);
    deleted += static_cast<std::size_t>(changes(db));
  }
  if (also) also(db);
  transaction.commit();
  return deleted;
}

}  // namespace store
