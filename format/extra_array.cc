#include "format/extra_array.h"

#include <algorithm>

#include "format/json_writer.h"

namespace format {
namespace {

// What flowtap writes: an object, in printable ASCII (every other character escaped), with no
// line break. A cheap guard against a row written by something else, not a full JSON parse.
bool looks_like_fields(std::string_view text) {
  return text.size() >= 2 && text.front() == '{' && text.back() == '}' &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

void append_extra_fields(std::string& extra, const store::RowValues& row, int column) {
  if (extra.back() != '[') extra.append(", ");  // after the first row
  if (row.column_type(column) == store::ValueType::kNull) {
    extra.append("null");
    return;
  }
  const std::string_view text = row.column_bytes(column);
  if (row.column_type(column) != store::ValueType::kText || !looks_like_fields(text)) {
    throw JsonError("the extra fields of flow row " + std::to_string(row.column_int64(0)) +
                    " are not a JSON object");
  }
  extra.append(text);
}

}  // namespace format
