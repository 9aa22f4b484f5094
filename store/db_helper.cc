#include "store/db_helper.h"

#include <atomic>

#include "common/console.h"
#include "store/detail_row.h"
#include "store/rejected_exports.h"
#include "store/schema.h"

namespace store {
namespace {

constexpr const char* kMasterInsert =
    "insert into netflow_master(organization_id, ip_address, node_id, epoc) values (?, ?, ?, ?)";
constexpr const char* kExtraInsert = "insert into netflow_extra(detail_id, fields) values (?, ?)";

// Binds the master id, then the row's own values (values[0] is the master id's place) without
// copying them: `values` outlives the statement's step, which is reset before its next use.
void bind_row(Statement& statement, std::int64_t master_id, const std::vector<BoundValue>& values) {
  statement.bind_int64(1, master_id);
  for (std::size_t i = 1; i < values.size(); ++i) {
    const int index = static_cast<int>(i) + 1;
    if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
      statement.bind_int64(index, *n);
    } else if (const auto* s = std::get_if<std::string>(&values[i])) {
      statement.bind_text_in_place(index, *s);
    } else {
      statement.bind_blob_in_place(index, std::get<BlobValue>(values[i]).bytes);
    }
  }
}

// Opens the export's transaction, or a savepoint inside the caller's. BEGIN IMMEDIATE takes the
// write lock at once, so a busy database is waited for here and not half-way through.
class ExportTransaction {
 public:
  // `db` must outlive the transaction.
  explicit ExportTransaction(Database& db) : db_(db), nested_(db.in_transaction()) {
    db_.exec(nested_ ? "SAVEPOINT flow_export" : "BEGIN IMMEDIATE");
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
    db_.exec(nested_ ? "RELEASE flow_export" : "COMMIT");
    done_ = true;
  }

 private:
  Database& db_;
  bool nested_;
  bool done_ = false;
};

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
  const std::string* sql = nullptr;
  Statement* detail = nullptr;
  Statement* extra = nullptr;  // looked up at the first row that has elements without a column
  for (const auto& row : prepared.rows) {
    if (row.key_changed) lines.append("key changed\n");
    if (echo_statements) {
      std::vector<BoundValue> shown = row.values;
      shown[0] = master_id;
      lines.append(statement_line(row.sql, shown)).push_back('\n');
    }
    if (sql == nullptr || *sql != row.sql) {
      detail = &db.cached(row.sql);
      sql = &row.sql;
    }
    bind_row(*detail, master_id, row.values);
    detail->step();
    detail->reset();
    if (!row.extra.empty()) {
      if (extra == nullptr) extra = &db.cached(kExtraInsert);
      extra->bind_int64(1, db.last_insert_rowid());
      extra->bind_text(2, row.extra);
      extra->step();
      extra->reset();
    }
  }
  transaction.commit();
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
    for (std::size_t i = 0; i < exports.size(); ++i) {
      const PreparedExport& prepared = exports[i];
      std::string lines;
      try {
        insert_export(*conn, prepared, organization_id, lines);
      } catch (const DbError& e) {
        // A full disk or an I/O error may have ended the whole transaction.
        if (e.may_pass() || !conn->in_transaction()) throw;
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
