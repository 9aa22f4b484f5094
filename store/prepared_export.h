// One decoded export made ready for storing: the delta-bytes moves done, each flow record's
// detail statement chosen and its elements without a column rendered. It is made once, so that an
// export stored again after a failure binds the same values and shows the same lines ("key
// changed" included).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "decoder/flow_record.h"
#include "store/client_address.h"
#include "store/detail_row.h"
#include "store/extra_fields.h"

namespace store {

struct PreparedExport {
  struct DetailRow {
    bool key_changed = false;     // NF_F_FWD_FLOW_DELTA_BYTES moved to OUT_BYTES
    std::uint32_t statement = 0;  // its insert statement's text: statements[statement]
    // The record's elements without a column (netflow_extra's `fields`): its place in
    // extra_text; empty when it has none.
    std::uint32_t extra_begin = 0;
    std::uint32_t extra_length = 0;
  };

  double ts = 0;
  ClientAddress client;
  // The flow records, bound as they are (detail_values), and a row for each.
  std::vector<decoder::FlowRecord> records;
  std::vector<DetailRow> rows;
  // The detail statements' texts, each once: the records of one template name the same columns.
  std::vector<std::string> statements;
  std::string extra_text;  // the `fields` of every row, one after another
  std::string_view extra(const DetailRow& row) const {
    return std::string_view(extra_text).substr(row.extra_begin, row.extra_length);
  }
  std::size_t extra_left_out = 0;  // elements without a column past the cap of `fields`
};

// Takes the export's flow records over, with their elements without a column as `rendered`
// holds them (render_extras of these records), or else rendered here.
PreparedExport prepare_export(double ts, const ClientAddress& client,
                              decoder::ExportPacket& export_packet, RenderedExtras rendered = {});

}  // namespace store
