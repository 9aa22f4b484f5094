/*
 * Turns a field's raw bytes into a value in two steps: form_of picks a form from the field table
 * and the length, and make_value switches on that form to run one converter. The address
 * converters read fixed offsets without checking the size, so the form must have been fitted to
 * the length of the same bytes: ipv4_text needs 4 and ipv6_text 16. No state is kept between
 * calls.
 */
#include "decoder/value_forms.h"

#include <array>

#include "common/hex.h"
#include "common/utf8.h"
#include "decoder/byte_reader.h"

namespace decoder {
namespace {

std::uint64_t big_endian(std::string_view bytes) { return ByteReader(bytes).uint(bytes.size()); }

std::string ipv4_text(std::string_view b) {
  char text[16];
  char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    const unsigned v = static_cast<unsigned char>(b[i]);
    if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
    if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
    *p++ = static_cast<char>('0' + v % 10);
  }
  return std::string(text, p);
}

// Skips leading zeros but keeps the last digit whatever it is: 0x0db8 gives db8, and 0 gives 0.
void append_hex16(std::string& out, unsigned v) {
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned digit = (v >> shift) & 0xF;
    if (digit || started || shift == 0) {
      out.push_back(hex::kDigits[digit]);
      started = true;
    }
  }
}

// RFC 5952: lower case, no leading zeros, the longest run (first if tied) of two or more zero
// groups as "::", and IPv4-mapped addresses with a dotted tail.
std::string ipv6_text(std::string_view b) {
  std::array<unsigned, 8> groups{};
  ByteReader reader(b);
  for (auto& group : groups) group = reader.u16();
  const bool mapped = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 &&
                      groups[4] == 0 && groups[5] == 0xFFFF;
  const int group_count = mapped ? 6 : 8;
  int best = -1, best_len = 0;
  for (int i = 0; i < group_count;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < group_count && groups[j] == 0) ++j;
    // Strictly greater, so the first of tied runs wins: in 2001:db8:0:0:1:0:0:1 the run at group 2
    // stays best over the equal one at group 5.
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < group_count; ++i) {
    if (i == best) {
      out.append("::");
      // The loop's own increment makes the last step past the run. The colon ending :: keeps the
      // next group from adding another.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    append_hex16(out, groups[i]);
  }
  if (mapped) {
    if (out.back() != ':') out.push_back(':');
    out.append(ipv4_text(b.substr(12, 4)));
  }
  return out;
}

std::string mac_text(std::string_view b) {
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out.push_back(':');
    hex::append(out, b.substr(i, 1));
  }
  return out;
}

std::string name_text(std::string_view b) {
  const std::size_t nul = b.find('\0');
  // Without a NUL, find gives npos and substr keeps the whole field.
  return utf8::repaired(b.substr(0, nul));
}

}  // namespace

ValueForm form_of(std::uint16_t type, std::uint16_t length) {
  const auto column = column_of_type(type);
  return fitted_form(column ? kFieldTable[*column].form : ValueForm::kUnsigned, length);
}

FieldValue make_value(ValueForm form, std::string_view bytes) {
  switch (form) {
    case ValueForm::kUnsigned:
      return big_endian(bytes);
    case ValueForm::kIpv4:
      return ipv4_text(bytes);
    case ValueForm::kIpv6:
      return ipv6_text(bytes);
    case ValueForm::kMac:
      return mac_text(bytes);
    case ValueForm::kName:
      return name_text(bytes);
    case ValueForm::kWide:
      return WideUnsigned{std::string(bytes)};
    case ValueForm::kBytes:
      break;
  }
  return Bytes{std::string(bytes)};
}

}  // namespace decoder
