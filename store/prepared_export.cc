#include "store/prepared_export.h"

namespace store {

PreparedExport prepare_export(double ts, const ClientAddress& client,
                              decoder::ExportPacket& export_packet) {
  PreparedExport prepared{ts, client, {}};
  prepared.rows.reserve(export_packet.flows.size());
  for (auto& record : export_packet.flows) {
    PreparedExport::DetailRow row;
    row.key_changed = move_delta_bytes(record);
    row.sql = detail_insert_sql(record);
    row.values = detail_values(0, record);
    prepared.rows.push_back(std::move(row));
  }
  return prepared;
}

}  // namespace store
