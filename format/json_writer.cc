/*
 * Builds one JSON document in a single growing string, so rows can be written as they are read.
 * begin_rows writes the master row and leaves the "detail" array open, append_detail_row adds one
 * row at a time, end_rows closes the array, and one of the three ending functions adds the last
 * members and closes the object. The calls must come in that order, since each one only appends
 * and the text is valid JSON only after the last.
 */
#include "format/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/hex.h"
#include "common/json_string.h"

namespace format {
namespace {

constexpr const char* kMaskedToken = "********";
// An export of a busy exporter (some 24 flows) serialises to about 20 KB: one allocation for it
// instead of a dozen as it grows.
constexpr std::size_t kTypicalRowsSize = 24 << 10;

// The longest int64 takes 20 characters with its sign, so the buffer always suffices. to_chars
// writes no terminator: the pointer it returns marks the end.
void append_integer(std::string& out, std::int64_t value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof(buffer), value).ptr);
}

void append_hex_string(std::string& out, std::string_view bytes) {
  out.push_back('"');
  hex::append(out, bytes);
  out.push_back('"');
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { json::append_string(out, text); }

void append_json_double(std::string& out, double value) {
  // Thrown before this value is written, but a row being built already has its "[" and earlier
  // columns in `out`, so the caller must discard that string.
  if (!std::isfinite(value)) throw JsonError("a REAL value that is not finite has no JSON form");
  // Shortest digits first, then laid out as repr does: positional for exponents -4 to 15.
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const std::size_t e = sci.find('e');
  // stoi takes the sign and leading zero: 12.5 arrives as "1.25e+01", giving exponent 1 and,
  // without the point, digits "125".
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (negative) out.push_back('-');
  if (exponent < -4 || exponent >= 16) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exponent < 0 ? "e-" : "e+");
    const std::string magnitude = std::to_string(std::abs(exponent));
    if (magnitude.size() < 2) out.push_back('0');
    out.append(magnitude);
  } else if (exponent < 0) {
    // 0.0012 has digits "12" and exponent -3: two zeros go between "0." and the digits.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // 1500 has digits "15" and exponent 3, so two zeros fill it up to "1500", and ".0" keeps it
    // recognisable as a REAL.
    out.append(digits).append(exponent + 1 - digits.size(), '0').append(".0");
  } else {
    out.append(digits, 0, exponent + 1).append(".").append(digits, exponent + 1);
  }
}

void append_json_value(std::string& out, const DbValue& value) {
  if (std::holds_alternative<Null>(value)) {
    out.append("null");
  } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
    append_integer(out, *n);
  } else if (const auto* d = std::get_if<double>(&value)) {
    append_json_double(out, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    append_json_string(out, *s);
  } else {
    // The value must be a Blob by now; std::get throws for any other alternative.
    append_hex_string(out, std::get<Blob>(value).bytes);
  }
}

void append_json_row(std::string& out, const DbRow& row) {
  out.push_back('[');
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.append(", ");
    append_json_value(out, row[i]);
  }
  out.push_back(']');
}

void append_json_row(std::string& out, const store::RowValues& row, int columns) {
  using Type = store::ValueType;
  // Most columns of a flow row are NULL, in long runs: a run is written with one append.
  static const std::string kNulls = [] {
    std::string nulls = "null";
    for (int i = 1; i < 256; ++i) nulls.append(", null");
    return nulls;
  }();
  constexpr int kNullsHeld = 256;
  int nulls_from = 0, nulls = 0;  // the run of NULL columns not yet written
  const auto write_nulls = [&] {
    // A run longer than 255 goes out in pieces. Advancing nulls_from makes each later piece start
    // with its separator, even when the run began at column 0.
    for (int n; nulls > 0; nulls_from += n, nulls -= n) {
      n = std::min(nulls, kNullsHeld - 1);
      // Three NULLs give 18: from column 0 the first 16 characters, "null, null, null"; later in
      // the row, 18 characters from offset 4, where the first ", null" starts.
      const std::size_t size = std::size_t{6} * static_cast<std::size_t>(n);  // ", null" each
      // From the start for the row's first column, else with the ", " before a later one.
      if (nulls_from == 0)
        out.append(kNulls, 0, size - 2);
      else
        out.append(kNulls, 4, size);
    }
  };
  out.push_back('[');
  // A negative `columns` means the whole row; otherwise only the first `columns` are written.
  if (columns < 0) columns = row.column_count();
  for (int i = 0; i < columns; ++i) {
    const Type type = row.column_type(i);
    if (type == Type::kNull) {
      if (nulls++ == 0) nulls_from = i;
      continue;
    }
    write_nulls();
    if (i) out.append(", ");
    switch (type) {
      case Type::kInteger:
        append_integer(out, row.column_int64(i));
        break;
      case Type::kFloat:
        append_json_double(out, row.column_double(i));
        break;
      case Type::kText:
        append_json_string(out, row.column_bytes(i));
        break;
      case Type::kBlob:
        append_hex_string(out, row.column_bytes(i));
        break;
      case Type::kNull:
        break;
    }
  }
  // A run that reaches the row's end has no later value to flush it.
  write_nulls();
  out.push_back(']');
}

std::string begin_rows(const DbRow& master, std::size_t room) {
  std::string out;
  out.reserve(room > 0 ? room : kTypicalRowsSize);
  out.append("{\"master\": ");
  append_json_row(out, master);
  out.append(", \"detail\": [");
  return out;
}

void append_detail_row(std::string& rows, const store::RowValues& row, int columns) {
  if (rows.back() != '[') rows.append(", ");  // after the first row
  append_json_row(rows, row, columns);
}

void end_rows(std::string& rows) {
  rows.push_back(']');
  // A small export gives back what it did not use: hundreds may wait or be in flight at once.
  if (rows.capacity() > 2 * rows.size()) rows.shrink_to_fit();
}

// `extra` is pasted in unescaped, so it must already be complete JSON; when empty, the member is
// left out.
void append_payload_end(std::string& rows, std::string_view auth_token,
                        std::string_view organization_id, std::string_view extra) {
  rows.append(", \"auth_token\": ");
  append_json_string(rows, auth_token);
  rows.append(", \"organization_id\": ");
  append_json_string(rows, organization_id);
  if (!extra.empty()) rows.append(", \"extra\": ").append(extra);
  rows.push_back('}');
}

void append_message_end(std::string& rows, std::string_view organization_id,
                        std::string_view extra) {
  rows.append(", \"organization_id\": ");
  append_json_string(rows, organization_id);
  if (!extra.empty()) rows.append(", \"extra\": ").append(extra);
  rows.push_back('}');
}

void append_masked_payload_end(std::string& rows, std::string_view organization_id,
                               std::string_view extra) {
  append_payload_end(rows, kMaskedToken, organization_id, extra);
}

}  // namespace format
