/*
 * Decodes UTF-8 one code point at a time; the validity check and the repair both walk the text
 * with that decoder, so they agree on where an invalid sequence ends.
 */
#include "common/utf8.h"

namespace utf8 {

// Needs `pos` below the text's size, as the lead byte is read unchecked.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  // Bounds of the second byte exclude overlong forms, surrogates and values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 could only start overlong forms, so they fall through to the invalid lead bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    ++pos;
    return kReplacement;
  }
  std::size_t i = pos + 1;
  for (int k = 1; k < length; ++k, ++i) {
    if (i >= text.size()) {
      pos = i;
      return kReplacement;
    }
    const unsigned char b = byte(i);
    const unsigned char lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (b < lo || b > hi) {
      // The offending byte is not consumed, as it may start the next character: E2 82 78 reads as
      // U+FFFD and then "x".
      pos = i;
      return kReplacement;
    }
    // Each continuation byte adds six bits: C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  pos = i;
  return cp;
}

bool is_valid(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // A genuine U+FFFD in the text decodes to the same value as an error, so its three bytes tell
    // the two apart.
    if (next_code_point(text, pos) == kReplacement &&
        text.substr(start, pos - start) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

std::string repaired(std::string_view text) {
  if (is_valid(text)) return std::string(text);
  std::string out;
  // A replacement takes three bytes and may stand for a single one, so the result can outgrow the
  // input; the spare 8 bytes cover four such cases.
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t cp = next_code_point(text, pos);
    if (cp == kReplacement) {
      out.append("\xEF\xBF\xBD");
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

}  // namespace utf8
