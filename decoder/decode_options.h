// What a caller asks of the decoder beyond the flow records' columns.
#pragma once

namespace decoder {

struct DecodeOptions {
  // Keep each record's elements that have no column (FlowRecord::extra). Off, they are skipped
  // by their length and cost nothing.
  bool keep_extra = false;
};

}  // namespace decoder
