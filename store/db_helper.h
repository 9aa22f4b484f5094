// The flow store's operations. No operation passes a database failure on: each writes SQLite's
// message as one line on standard output and returns, and an operation handed an empty handle
// does nothing.
//
//   Connection conn = DbHelper::create_connection(store::kDatabaseFile);
//   DbHelper::create_db_schema(conn.get());
//   DbHelper::db_insert(conn.get(), ts, client, packet, organization_id);
//   conn.reset();  // closes
#pragma once

#include <memory>
#include <string>

#include "decoder/flow_record.h"
#include "store/client_address.h"
#include "store/database.h"

namespace store {

// An open connection, or empty after a failure to open. Whoever holds it owns the connection.
using Connection = std::unique_ptr<Database>;

// How durable a connection's commits are. The collector's commits are always kFull; the
// uploader's deletes may be kNormal (a delete lost at a power cut means one repost, no loss).
enum class Durability { kFull, kNormal };

class DbHelper {
 public:
  DbHelper() = delete;

  static Connection create_connection(const std::string& db_file,
                                      Durability durability = Durability::kFull);

  // Creates both tables and the detail index where missing, and puts the file in write-ahead-log
  // mode, so the uploader can read while the collector writes.
  static void create_db_schema(Database* conn);

  // Stores one export whole, in one transaction: the master row and one detail row per flow
  // record. Inside a transaction the caller opened, it uses a savepoint, so a failure rolls back
  // this export alone. Moves values within the records' maps.
  static void db_insert(Database* conn, double ts, const ClientAddress& client,
                        decoder::ExportPacket& export_packet, const std::string& organization_id);
};

}  // namespace store
