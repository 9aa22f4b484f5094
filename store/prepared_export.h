// One decoded export made ready for storing: the delta-bytes moves done, and each flow record's
// detail statement and bound values built. It is made once, so that an export stored again after
// a failure binds the same values and shows the same lines ("key changed" included).
#pragma once

#include <string>
#include <vector>

#include "decoder/flow_record.h"
#include "store/client_address.h"
#include "store/detail_row.h"

namespace store {

struct PreparedExport {
  struct DetailRow {
    bool key_changed = false;  // NF_F_FWD_FLOW_DELTA_BYTES moved to OUT_BYTES
    std::string sql;
    std::vector<BoundValue> values;  // values[0] is the master id, set when the row is stored
    // The record's elements without a column (netflow_extra's `fields`); empty when it has none.
    std::string extra;
  };

  double ts = 0;
  ClientAddress client;
  std::vector<DetailRow> rows;
  std::size_t extra_left_out = 0;  // elements without a column past the cap of `fields`
};

// Takes the export's flow records apart, their elements without a column rendered as JSON (the
// caller does not use them afterwards).
PreparedExport prepare_export(double ts, const ClientAddress& client,
                              decoder::ExportPacket& export_packet);

}  // namespace store
