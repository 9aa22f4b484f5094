/*
 * Walks the records of one export a single time and leaves them with everything storing needs. A
 * record's delta bytes are moved first, then its insert text is picked, and its extra fields
 * become a slice of one shared string.
 */
#include "store/prepared_export.h"

#include <algorithm>

namespace store {
namespace {

bool same_columns(const decoder::FlowRecord& a, const decoder::FlowRecord& b) {
  return std::equal(
      a.data.begin(), a.data.end(), b.data.begin(), b.data.end(),
      [](const decoder::Field& x, const decoder::Field& y) { return x.column == y.column; });
}

}  // namespace

PreparedExport prepare_export(double ts, const ClientAddress& client,
                              decoder::ExportPacket& export_packet, RenderedExtras rendered) {
  PreparedExport prepared{ts, client, std::move(export_packet.flows), {}, {}, {}, 0};
  // Ready-made text is used only with exactly one span per record; the default argument has none,
  // so records are then rendered in the loop.
  const bool was_rendered = rendered.spans.size() == prepared.records.size();
  if (was_rendered) {
    prepared.extra_text = std::move(rendered.text);
    prepared.extra_left_out = rendered.left_out;
  }
  prepared.rows.reserve(prepared.records.size());
  const decoder::FlowRecord* previous = nullptr;
  for (std::size_t i = 0; i < prepared.records.size(); ++i) {
    decoder::FlowRecord& record = prepared.records[i];
    PreparedExport::DetailRow row;
    row.key_changed = move_delta_bytes(record);
    // Compared after the move, which can change the columns. Only neighbours are compared: columns
    // A, A, B, A give three texts and the indices 0, 0, 1, 2.
    if (previous == nullptr || !same_columns(*previous, record))
      prepared.statements.push_back(detail_insert_sql(record));
    row.statement = static_cast<std::uint32_t>(prepared.statements.size() - 1);
    previous = &record;
    if (was_rendered) {
      row.extra_begin = rendered.spans[i].begin;
      row.extra_length = rendered.spans[i].length;
    } else if (!record.extra.empty()) {
      const std::size_t begin = prepared.extra_text.size();
      prepared.extra_left_out += append_extra_fields(prepared.extra_text, record.extra);
      row.extra_begin = static_cast<std::uint32_t>(begin);
      row.extra_length = static_cast<std::uint32_t>(prepared.extra_text.size() - begin);
    }
    prepared.rows.push_back(row);
  }
  return prepared;
}

}  // namespace store
