// One flow record as a detail row: the delta-bytes moves, the insert statement's text, the
// values it binds, and the line that shows both.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "decoder/flow_record.h"

namespace store {

// A value as it is bound: whole number, text, or bytes (BLOB).
struct BlobValue {
  std::string bytes;
};
using BoundValue = std::variant<std::int64_t, std::string, BlobValue>;

// Moves NF_F_FWD_FLOW_DELTA_BYTES to OUT_BYTES and NF_F_REV_FLOW_DELTA_BYTES to IN_BYTES.
// Returns true when the forward move happened (the caller writes "key changed").
bool move_delta_bytes(decoder::FlowRecord& record);

// " insert into netflow_detail(master_id , A, B)  values (? , ?, ?)"
std::string detail_insert_sql(const decoder::FlowRecord& record);

// The master id, then each field's value as it is bound. Whole numbers of 2^63 and above are
// bound as their decimal text; wide fields as their 18-byte form.
std::vector<BoundValue> detail_values(std::int64_t master_id, const decoder::FlowRecord& record);

// The statement line: the text, a blank, and the values in parentheses.
std::string statement_line(const std::string& sql, const std::vector<BoundValue>& values);

// The 18-byte form of an unsigned number given most significant byte first (at most 18 bytes).
std::string wide_form(const std::string& big_endian);

}  // namespace store
