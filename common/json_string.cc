/*
 * Builds the JSON text by appending runs of plain ASCII whole and decoding the rest one code point
 * at a time. Malformed input needs no branch here, since the decoder turns it into U+FFFD, which
 * is escaped like other characters.
 */
#include "common/json_string.h"

#include "common/hex.h"
#include "common/utf8.h"

namespace json {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  out.append("\\u");
  // Takes the highest four bits first: 0xE9 gives 00e9.
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex::kDigits[(unit >> shift) & 0xF]);
}

}  // namespace

void append_string(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII without a quote or backslash goes as it is, a run at a time.
    std::size_t plain = pos;
    // Bytes from 0x80 up end the run whether char is signed (they are negative) or unsigned (they
    // exceed 0x7E).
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
          // U+1F600 leaves 0xF600, whose upper bits give d83d and whose low ten bits give de00.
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

}  // namespace json
