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
  PreparedExport prepared{ts, client, std::move(export_packet.flows), {}, {}, {}, 0};
  prepared.rows.reserve(prepared.records.size());
  const decoder::FlowRecord* previous = nullptr;
  for (auto& record : prepared.records) {
    PreparedExport::DetailRow row;
    row.key_changed = move_delta_bytes(record);
    if (previous == nullptr || !same_columns(*previous, record))
      prepared.statements.push_back(detail_insert_sql(record));
    row.statement = static_cast<std::uint32_t>(prepared.statements.size() - 1);
    previous = &record;
    if (!record.extra.empty()) {
      const std::size_t begin = prepared.extra_text.size();
      prepared.extra_left_out += append_extra_fields(prepared.extra_text, record.extra);
      row.extra_begin = static_cast<std::uint32_t>(begin);
      row.extra_length = static_cast<std::uint32_t>(prepared.extra_text.size() - begin);
    }
    prepared.rows.push_back(std::move(row));
  }
  return prepared;
}

}  // namespace store
