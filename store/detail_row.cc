#include "store/detail_row.h"

#include <algorithm>
#include <limits>

#include "common/hex.h"
#include "common/utf8.h"

namespace store {
namespace {

constexpr std::size_t kWideLength = 18;

// Characters that a terminal acts on or that reorder or break the line, besides C0 controls:
// C1 controls (U+009B is CSI in xterm), the line and paragraph separators and the bidirectional
// embeddings, overrides and isolates.
bool is_hidden_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

void append_escape(std::string& out, char32_t cp) {
  if (cp <= 0xFF) {
    out.append("\\x");
    out.push_back(hex::kDigits[cp >> 4]);
    out.push_back(hex::kDigits[cp & 0xF]);
    return;
  }
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex::kDigits[(cp >> shift) & 0xF]);
}

// A text between single quotes, kept on one line and safe to print: quotes, backslashes and
// hidden controls are escaped. Texts are valid UTF-8 (the decoder repairs them).
void append_quoted(std::string& out, const std::string& text) {
  out.push_back('\'');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = utf8::next_code_point(text, pos);
    switch (cp) {
      case '\'':
        out.append("\\'");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (is_hidden_control(cp)) {
          append_escape(out, cp);
        } else {
          out.append(text, start, pos - start);
        }
    }
  }
  out.push_back('\'');
}

void append_blob(std::string& out, const std::string& bytes) {
  out.append("x'");
  hex::append(out, bytes);
  out.push_back('\'');
}

BoundValue bound(const decoder::FieldValue& value) {
  if (const auto* n = std::get_if<std::uint64_t>(&value)) {
    if (*n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::to_string(*n);
    }
    return static_cast<std::int64_t>(*n);
  }
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  if (const auto* w = std::get_if<decoder::WideUnsigned>(&value))
    return BlobValue{wide_form(w->big_endian)};
  return BlobValue{std::get<decoder::Bytes>(value).data};
}

}  // namespace

// Moves the value of `from` to `to` (keeping `to`'s place, or appending it); true if it moved.
bool move_field(decoder::FlowRecord& record, decoder::Column from, decoder::Column to) {
  const auto* v = record.find(from);
  if (v == nullptr) return false;
  decoder::FieldValue value = *v;
  record.erase(from);
  record.set(to, std::move(value));
  return true;
}

bool move_delta_bytes(decoder::FlowRecord& record) {
  constexpr decoder::Column forward = decoder::column_named("NF_F_FWD_FLOW_DELTA_BYTES");
  constexpr decoder::Column reverse = decoder::column_named("NF_F_REV_FLOW_DELTA_BYTES");
  constexpr decoder::Column out_bytes = decoder::column_named("OUT_BYTES");
  constexpr decoder::Column in_bytes = decoder::column_named("IN_BYTES");
  // Most records hold neither: one look through them, not one per move.
  if (std::none_of(record.data.begin(), record.data.end(), [&](const decoder::Field& f) {
        return f.column == forward || f.column == reverse;
      }))
    return false;
  const bool moved = move_field(record, forward, out_bytes);
  move_field(record, reverse, in_bytes);
  return moved;
}

std::string detail_insert_sql(const decoder::FlowRecord& record) {
  std::string sql = " insert into netflow_detail(master_id ";
  for (const auto& f : record.data) sql.append(", ").append(decoder::column_name(f.column));
  sql.append(") ").append(" values (? ");
  for (std::size_t i = 0; i < record.data.size(); ++i) sql.append(", ?");
  sql.append(")");
  return sql;
}

std::vector<BoundValue> detail_values(std::int64_t master_id, const decoder::FlowRecord& record) {
  std::vector<BoundValue> values;
  values.reserve(record.data.size() + 1);
  values.emplace_back(master_id);
  for (const auto& f : record.data) values.push_back(bound(f.value));
  return values;
}

std::string statement_line(const std::string& sql, const std::vector<BoundValue>& values) {
  std::string line = sql;
  line.append(" (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) line.append(", ");
    if (const auto* n = std::get_if<std::int64_t>(&values[i])) {
      line.append(std::to_string(*n));
    } else if (const auto* s = std::get_if<std::string>(&values[i])) {
      append_quoted(line, *s);
    } else {
      append_blob(line, std::get<BlobValue>(values[i]).bytes);
    }
  }
  if (values.size() == 1) line.push_back(',');
  line.push_back(')');
  return line;
}

std::string wide_form(const std::string& big_endian) {
  if (big_endian.size() >= kWideLength) return big_endian.substr(big_endian.size() - kWideLength);
  return std::string(kWideLength - big_endian.size(), '\0') + big_endian;
}

}  // namespace store
