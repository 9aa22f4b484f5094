#include "store/prepared_export.h"

#include "store/extra_fields.h"

namespace store {

PreparedExport prepare_export(double ts, const ClientAddress& client,
                              decoder::ExportPacket& export_packet) {
  PreparedExport prepared{ts, client, {}, 0};
  prepared.rows.reserve(export_packet.flows.size());
  for (auto& record : export_packet.flows) {
    PreparedExport::DetailRow row;
    row.key_changed = move_delta_bytes(record);
    row.sql = detail_insert_sql(record);
    row.values = detail_values(0, record);
    if (!record.extra.empty()) {
      ExtraFields extra = render_extra_fields(record.extra);
      row.extra = std::move(extra.text);
      prepared.extra_left_out += extra.left_out;
    }
    prepared.rows.push_back(std::move(row));
  }
  return prepared;
}

}  // namespace store
