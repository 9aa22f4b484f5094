// The flow store's operations. create_connection and create_db_schema pass no database failure
// on: each writes SQLite's message as one line on standard output and returns; open_connection
// and make_schema throw it; db_insert_batch returns it. An operation handed an empty handle does
// nothing.
//
//   Connection conn = DbHelper::create_connection(store::kDatabaseFile);
//   DbHelper::create_db_schema(conn.get());
//   BatchResult stored = DbHelper::db_insert_batch(conn.get(), prepared, organization_id);
//   conn.reset();  // closes
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "decoder/flow_record.h"
#include "store/client_address.h"
#include "store/database.h"
#include "store/prepared_export.h"
#include "store/schema.h"

namespace store {

// An open connection, or empty after a failure to open. Whoever holds it owns the connection.
using Connection = std::unique_ptr<Database>;

// How durable a connection's commits are. The collector's commits are always kFull; the
// uploader's deletes may be kNormal (a delete lost at a power cut means one repost, no loss).
enum class Durability { kFull, kNormal };

// What storing several exports in one transaction came to.
struct BatchResult {
  std::size_t stored = 0;
  std::size_t flows = 0;                // flow rows of the stored exports
  std::size_t refused = 0;              // refused for good; each one's message is in `lines`
  std::vector<std::size_t> refused_at;  // their places in the batch
  // Flow rows an earlier program left without their export, deleted before the batch's rows went
  // in (left_behind_rows.h).
  std::size_t left_behind = 0;
  // Statement lines of the stored exports and messages of the refused ones, in order: to be
  // written now that the transaction has committed.
  std::string lines;
  // Set when nothing was stored for a failure that may pass (a lock, a full disk, an I/O error,
  // an interrupt) or that is not one export's fault: the whole batch is to be tried again.
  std::optional<DbError> failure;
};

class DbHelper {
 public:
  DbHelper() = delete;

  // `busy_timeout_ms`: how long a statement waits for a lock another connection holds before it
  // fails with "database is locked".
  static Connection create_connection(const std::string& db_file,
                                      Durability durability = Durability::kFull,
                                      int busy_timeout_ms = kBusyTimeoutMs);
  // As create_connection, but a failure is thrown (DbError) rather than written.
  static Connection open_connection(const std::string& db_file,
                                    Durability durability = Durability::kFull,
                                    int busy_timeout_ms = kBusyTimeoutMs);

  // Creates the tables (netflow_extra too) and the detail index where missing, and puts the file in
  // write-ahead-log mode, so the uploader can read while the collector writes.
  static void create_db_schema(Database* conn);
  // As create_db_schema, but a failure is thrown (DbError) rather than written.
  static void make_schema(Database& conn);

  // Stores `exports` in one transaction, each whole (its master row and one detail row per flow
  // record) in a savepoint of its own, and writes nothing: the caller writes `lines` once this
  // has returned, so no line is written while the write lock is held. An export the database
  // refuses for good (a statement that fails for what it holds) is rolled back alone. Any other
  // failure rolls back the whole batch and is returned in `failure`. Flow rows left without
  // their export above the highest one are deleted first. With an empty handle it does nothing.
  static BatchResult db_insert_batch(Database* conn, const std::vector<PreparedExport>& exports,
                                     const std::string& organization_id);

  // Whether storing writes one statement line per flow row (default: yes). For the whole
  // process; set it before storing starts. Other lines are written either way.
  static void set_echo_statements(bool on);
};

}  // namespace store
