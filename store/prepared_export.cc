#include "store/prepared_export.h"

#include <algorithm>

#include "store/extra_fields.h"

namespace store {
namespace {

bool same_columns(const decoder::FlowRecord& a, const decoder::FlowRecord& b) {
  return std::equal(
      a.data.begin(), a.data.end(), b.data.begin(), b.data.end(),
      [](const decoder::Field& x, const decoder::Field& y) { return x.column == y.column; });
}

}  // namespace

PreparedExport prepare_export(double ts, const ClientAddress& client,
                              decoder::ExportPacket& export_packet) {
  PreparedExport prepared{ts, client, {}, 0};
  prepared.rows.reserve(export_packet.flows.size());
  const decoder::FlowRecord* previous = nullptr;
  for (auto& record : export_packet.flows) {
    PreparedExport::DetailRow row;
    row.key_changed = move_delta_bytes(record);
    // The records of one template name the same columns: their statement text is built once.
    row.sql = previous != nullptr && same_columns(*previous, record) ? prepared.rows.back().sql
                                                                     : detail_insert_sql(record);
    previous = &record;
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
