#include "uploader/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/hex.h"
#include "common/utf8.h"

namespace uploader {
namespace {

constexpr const char* kMaskedToken = "********";

void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u");
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex::kDigits[(unit >> shift) & 0xF]);
}

void append_row(std::string& out, const DbRow& row) {
  out.push_back('[');
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) out.append(", ");
    append_json_value(out, row[i]);
  }
  out.push_back(']');
}

std::string serialise_with_token(const UploadPayload& p, std::string_view token) {
  return finish_payload(serialise_rows(p.master, p.detail), token, p.organization_id);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII without a quote or backslash goes as it is, a run at a time.
    std::size_t plain = pos;
    while (plain < text.size() && text[plain] >= 0x20 && text[plain] <= 0x7E &&
           text[plain] != '"' && text[plain] != '\\') {
      ++plain;
    }
    out.append(text, pos, plain - pos);
    pos = plain;
    if (pos == text.size()) break;
    const char32_t cp = utf8::next_code_point(text, pos);
    switch (cp) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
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
        if (cp >= 0x20 && cp <= 0x7E) {
          out.push_back(static_cast<char>(cp));
        } else if (cp > 0xFFFF) {
          const char32_t v = cp - 0x10000;
          append_u_escape(out, 0xD800 + (v >> 10));
          append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
          append_u_escape(out, cp);
        }
    }
  }
  out.push_back('"');
}

void append_json_double(std::string& out, double value) {
  // On this throw the caller's string may already hold part of a row and can't be used as JSON.
  if (!std::isfinite(value)) throw JsonError("a REAL value that is not finite has no JSON form");
  // Shortest digits first, then laid out as repr does: positional for exponents -4 to 15.
  char buffer[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double:
  // 1234.5 gives "1.2345e+03", split below into digits "12345" and exponent 3.
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
  std::string sci(buffer, result.ptr);
  const bool negative = sci[0] == '-';
  if (negative) sci.erase(0, 1);
  const std::size_t e = sci.find('e');
  const int exponent = std::stoi(sci.substr(e + 1));
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  if (negative) out.push_back('-');
  if (exponent < -4 || exponent >= 16) {
    // The exponent gets at least two digits: 1.5e-7 becomes "1.5e-07".
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append(exponent < 0 ? "e-" : "e+");
    const std::string magnitude = std::to_string(std::abs(exponent));
    if (magnitude.size() < 2) out.push_back('0');
    out.append(magnitude);
  } else if (exponent < 0) {
    // 0.00012 has digits "12" and exponent -4, so three zeros follow the point.
    out.append("0.").append(static_cast<std::size_t>(-exponent - 1), '0').append(digits);
  } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
    // 1500 has digits "15" and exponent 3: two zeros are added, and ".0" keeps it recognisable as
    // a real number. Zero comes out as "0.0".
    out.append(digits).append(exponent + 1 - digits.size(), '0').append(".0");
  } else {
    // The point goes after exponent + 1 digits: four for 1234.5.
    out.append(digits, 0, exponent + 1).append(".").append(digits, exponent + 1);
  }
}

void append_json_value(std::string& out, const DbValue& value) {
  if (std::holds_alternative<Null>(value)) {
    out.append("null");
  } else if (const auto* n = std::get_if<std::int64_t>(&value)) {
    out.append(std::to_string(*n));
  } else if (const auto* d = std::get_if<double>(&value)) {
    append_json_double(out, *d);
  } else if (const auto* s = std::get_if<std::string>(&value)) {
    append_json_string(out, *s);
  } else {
    const std::string& bytes = std::get<Blob>(value).bytes;
    out.push_back('"');
    hex::append(out, bytes);
    out.push_back('"');
  }
}

std::string serialise_rows(const DbRow& master, const std::vector<DbRow>& detail) {
  std::string out = "{\"master\": ";
  append_row(out, master);
  out.append(", \"detail\": [");
  for (std::size_t i = 0; i < detail.size(); ++i) {
    if (i) out.append(", ");
    append_row(out, detail[i]);
  }
  out.append("]");
  return out;
}

std::string finish_payload(std::string_view rows, std::string_view auth_token,
                           std::string_view organization_id) {
  std::string out;
  out.reserve(rows.size() + auth_token.size() + organization_id.size() + 48);
  out.append(rows).append(", \"auth_token\": ");
  append_json_string(out, auth_token);
  out.append(", \"organization_id\": ");
  append_json_string(out, organization_id);
  out.push_back('}');
  return out;
}

std::string finish_masked_payload(std::string_view rows, std::string_view organization_id) {
  return finish_payload(rows, kMaskedToken, organization_id);
}

std::string serialise(const UploadPayload& payload) {
  return serialise_with_token(payload, payload.auth_token);
}

std::string serialise_masked(const UploadPayload& payload) {
  return serialise_with_token(payload, kMaskedToken);
}

}  // namespace uploader
