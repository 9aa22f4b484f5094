// One export stored as flowtap stores it (prepared, then through DbHelper::db_insert_batch), in
// a transaction of its own, for a test that needs rows in the store or checks what storing says.
//
//   EXPECT_EQ(test_support::store_export(conn.get(), 1.5, {"192.0.2.9", 9995}, packet, "42"), "");
#pragma once

#include <string>

#include "decoder/flow_record.h"
#include "store/client_address.h"
#include "store/db_helper.h"
#include "store/prepared_export.h"

namespace test_support {

// The lines the export loop writes for it: the statement lines and the message of a refusal, or
// the message of a failure that stored nothing. Nothing with an empty handle. Moves values within
// the packet's records.
inline std::string store_export(store::Database* conn, double ts,
                                const store::ClientAddress& client, decoder::ExportPacket& packet,
                                const std::string& organization_id) {
  const store::BatchResult result = store::DbHelper::db_insert_batch(
      conn, {store::prepare_export(ts, client, packet)}, organization_id);
  if (result.failure) return std::string(result.failure->what()) + "\n";
  return result.lines;
}

}  // namespace test_support
