#include "store/db_helper.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/console.h"
#include "store/detail_row.h"
#include "store/left_behind_rows.h"
#include "store/rejected_exports.h"
#include "store/schema.h"
#include "store/stored_exports.h"
#include "store/uploader_state.h"

namespace store {
namespace {

constexpr const char* kMasterInsert =
    "insert into netflow_master(organization_id, ip_address, node_id, epoc) values (?, ?, ?, ?)";

// Binds the master id, then the record's values as detail_values gives them. Texts and bytes are
// bound without a copy: `record` outlives the statement's step, which is reset before its next
// use. Numbers go in as their decimal text, which is what a TEXT column keeps of them: bound as
// integers, SQLite would make that text itself, with an allocation and a free for each one (a
// fifth of storing's instructions). Wide numbers are copied.
void bind_row(Statement& statement, std::int64_t master_id, const decoder::FlowRecord& record) {
  // The numbers' text, a slot per field: it must stay where it is until the step.
  // Named once here: each use of a thread_local object by its own name goes through its
  // initialisation check, and this runs for every field of every flow.
  thread_local std::vector<std::array<char, 20>> digits_storage;  // 2^64 - 1 has 20 digits
  std::vector<std::array<char, 20>>& digits = digits_storage;
  if (digits.size() < record.data.size()) digits.resize(record.data.size());
  statement.bind_int64(1, master_id);
  int index = 2;
  for (const auto& field : record.data) {
    std::visit(
        [&](const auto& v) {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::uint64_t>) {
            std::array<char, 20>& slot = digits[static_cast<std::size_t>(index - 2)];
            const char* end = std::to_chars(slot.data(), slot.data() + slot.size(), v).ptr;
            statement.bind_text_in_place(
                index, std::string_view(slot.data(), static_cast<std::size_t>(end - slot.data())));
          } else if constexpr (std::is_same_v<V, std::string>) {
            statement.bind_text_in_place(index, v);
          } else if constexpr (std::is_same_v<V, decoder::WideUnsigned>) {
            statement.bind_blob(index, wide_form(v.big_endian));
          } else {
            statement.bind_blob_in_place(index, v.data);
          }
        },
        field.value);
    ++index;
  }
}

const std::string kSavepoint = "SAVEPOINT flow_export";
const std::string kRelease = "RELEASE flow_export";
const std::string kBegin = "BEGIN IMMEDIATE";
const std::string kCommit = "COMMIT";

// Opens the export's transaction, or a savepoint inside the caller's. BEGIN IMMEDIATE takes the
// write lock at once, so a busy database is waited for here and not half-way through.
class ExportTransaction {
 public:
  // `db` must outlive the transaction.
  explicit ExportTransaction(Database& db) : db_(db), nested_(db.in_transaction()) {
    db_.run(nested_ ? kSavepoint : kBegin);
  }
  ~ExportTransaction() {
    if (done_) return;
    try {
      db_.exec(nested_ ? "ROLLBACK TO flow_export; RELEASE flow_export" : "ROLLBACK");
    } catch (const DbError&) {
      // A failed commit may already have ended the transaction; nothing is left to undo.
    }
  }
  void commit() {
    db_.run(nested_ ? kRelease : kCommit);
    done_ = true;
  }

 private:
  Database& db_;
  bool nested_;
  bool done_ = false;
};

// A flow row's elements without a column, waiting to be stored once the export's rows are.
struct ExtraRow {
  std::int64_t detail_id;
  std::string_view fields;
};

// Up to this many rows go into one insert: a statement of its own per row costs a fresh cursor
// and a seek from the root each time, as much again as the row itself.
constexpr std::size_t kExtraRowsPerInsert = 32;

const std::string& extra_insert_sql(std::size_t rows) {
  static const std::vector<std::string> sql = [] {
    std::vector<std::string> all(kExtraRowsPerInsert + 1);
    for (std::size_t n = 1; n <= kExtraRowsPerInsert; ++n) {
      all[n] = "insert into netflow_extra(detail_id, fields) values (?, ?)";
      for (std::size_t i = 1; i < n; ++i) all[n] += ", (?, ?)";
    }
    return all;
  }();
  return sql[rows];
}

void insert_extras(Database& db, const std::vector<ExtraRow>& extras) {
  for (std::size_t first = 0; first < extras.size(); first += kExtraRowsPerInsert) {
    const std::size_t rows = std::min(kExtraRowsPerInsert, extras.size() - first);
    Statement& insert = db.cached(extra_insert_sql(rows));
    for (std::size_t i = 0; i < rows; ++i) {
      const ExtraRow& row = extras[first + i];
      insert.bind_int64(static_cast<int>(2 * i + 1), row.detail_id);
      insert.bind_text_in_place(static_cast<int>(2 * i + 2), row.fields);
    }
    insert.step();
    insert.reset();
  }
}

// Read by the storing thread, set once before it starts.
std::atomic<bool> echo_statements{true};

// Stores one prepared export in its own transaction (or savepoint) and appends its lines.
void insert_export(Database& db, const PreparedExport& prepared, const std::string& organization_id,
                   std::string& lines) {
  ExportTransaction transaction(db);
  Statement& master = db.cached(kMasterInsert);
  master.bind_text(1, organization_id);
  master.bind_text(2, prepared.client.host);
  master.bind_int64(3, prepared.client.port);
  master.bind_double(4, prepared.ts);
  master.step();
  const std::int64_t master_id = db.last_insert_rowid();
  // The rows of an export mostly name the same columns: their statement is looked up once.
  std::size_t looked_up = prepared.statements.size();
  Statement* detail = nullptr;
  thread_local std::vector<ExtraRow> extras;  // reused: one export after another
  extras.clear();
  for (std::size_t i = 0; i < prepared.rows.size(); ++i) {
    const PreparedExport::DetailRow& row = prepared.rows[i];
    const decoder::FlowRecord& record = prepared.records[i];
    const std::string& sql = prepared.statements[row.statement];
    if (row.key_changed) lines.append("key changed\n");
    if (echo_statements)
      lines.append(statement_line(sql, detail_values(master_id, record))) += '\n';
    if (row.statement != looked_up) {
      detail = &db.cached(sql);
      looked_up = row.statement;
    }
    bind_row(*detail, master_id, record);
    detail->step();
    detail->reset();
    if (row.extra_length > 0) extras.push_back({db.last_insert_rowid(), prepared.extra(row)});
  }
  insert_extras(db, extras);
  transaction.commit();
}

// Flow row ids are given again once the highest rows are deleted. Extra fields whose flow row
// went without them (deleted by a program that does not know netflow_extra, or by hand) would
// refuse the new row's fields, or pass as those of a new row that has none: such fields, above
// the highest flow row, are deleted before a batch adds rows. Two seeks where there are none.
// Export ids are given again too: flow rows above the highest export go first
// (left_behind_rows.h), with their extra fields.
std::size_t delete_stale_rows(Database& db) {
  const bool extra = has_extra_table(db);
  const std::size_t left_behind = delete_left_behind_flow_rows(db, extra);
  if (!extra) return left_behind;  // dropped by hand: rows without extra fields still go in
  Statement& s = db.cached(
      "delete from netflow_extra where detail_id > (select coalesce(max(id), 0) from "
      "netflow_detail)");
  s.step();
  s.reset();
  return left_behind;
}

void roll_back_quietly(Database& db) {
  try {
    if (db.in_transaction()) db.exec("ROLLBACK");
  } catch (const DbError&) {
    // Closing the connection rolls back whatever is left.
  }
}

}  // namespace

Connection DbHelper::open_connection(const std::string& db_file, Durability durability,
                                     int busy_timeout_ms) {
  auto db = std::make_unique<Database>(db_file, busy_timeout_ms);
  db->exec(durability == Durability::kFull ? "PRAGMA synchronous=FULL"
                                           : "PRAGMA synchronous=NORMAL");
  return db;
}

void DbHelper::set_echo_statements(bool on) { echo_statements = on; }

Connection DbHelper::create_connection(const std::string& db_file, Durability durability,
                                       int busy_timeout_ms) {
  try {
    return open_connection(db_file, durability, busy_timeout_ms);
  } catch (const DbError& e) {
    console::out(e.what());
    return nullptr;
  }
}

void DbHelper::make_schema(Database& conn) {
  conn.exec(create_master_table_sql());
  conn.exec(create_detail_table_sql());
  conn.exec(create_detail_index_sql());
  conn.exec(create_extra_table_sql());
  conn.exec(create_rejected_table_sql());
  upgrade_rejected_table(conn);
  conn.exec(create_uploader_state_table_sql());
  conn.exec("PRAGMA journal_mode=WAL");
}

void DbHelper::create_db_schema(Database* conn) {
  if (conn == nullptr) return;
  try {
    make_schema(*conn);
  } catch (const DbError& e) {
    console::out(e.what());
  }
}

BatchResult DbHelper::db_insert_batch(Database* conn, const std::vector<PreparedExport>& exports,
                                      const std::string& organization_id) {
  BatchResult result;
  if (conn == nullptr) return result;
  try {
    conn->exec("BEGIN IMMEDIATE");
    result.left_behind = delete_stale_rows(*conn);
    for (std::size_t i = 0; i < exports.size(); ++i) {
      const PreparedExport& prepared = exports[i];
      std::string lines;
      try {
        insert_export(*conn, prepared, organization_id, lines);
      } catch (const DbError& e) {
        // A full disk or an I/O error may have ended the whole transaction; a damaged file is
        // not the export's fault, and no export is stored into it.
        if (e.may_pass() || e.damaged() || !conn->in_transaction()) throw;
        result.lines.append(e.what()).push_back('\n');
        ++result.refused;
        result.refused_at.push_back(i);
        continue;
      }
      result.lines.append(lines);
      ++result.stored;
      result.flows += prepared.rows.size();
    }
    conn->exec("COMMIT");
  } catch (const DbError& e) {
    roll_back_quietly(*conn);
    result = BatchResult{};
    result.failure = e;
  }
  return result;
}

}  // namespace store
