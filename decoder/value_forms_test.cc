/*
 * Runs form_of and make_value together over one table, taking the field length from each row's
 * byte count. One type can thus appear with a length that fits and one that does not: type 8
 * expects an address from 4 bytes and raw Bytes from 3.
 */
#include "decoder/value_forms.h"

#include <gtest/gtest.h>

namespace decoder {
namespace {

struct FormCase {
  std::uint16_t type;
  std::string bytes;
  FieldValue expected;
};

TEST(ValueForms, EachKindOfFieldGetsItsForm) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs, at which a string built from a plain literal would end.
  const std::string v6_doc = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01"s;
  // The numeric rows of type 1 stand on both sides of the 8-byte limit. Among the IPv6 rows, lone
  // zero groups stay 0, and the first of two equal runs becomes ::.
  const FormCase cases[] = {
      {1, "\x00\x00\x01\x00"s, std::uint64_t{256}},
      {1, "\xff\xff\xff\xff\xff\xff\xff\xff"s, std::uint64_t{18446744073709551615ull}},
      {4, "\x06"s, std::uint64_t{6}},
      {31, "\x0a\xbc\xde"s, std::uint64_t{0x0abcde}},
      {8, "\xc0\x00\x02\x07"s, std::string("192.0.2.7")},
      {225, "\x0a\x00\x00\x01"s, std::string("10.0.0.1")},
      {8, "\xc0\x00\x02"s, Bytes{"\xc0\x00\x02"s}},
      {27, v6_doc, std::string("2001:db8::1")},
      {28, std::string(16, '\0'), std::string("::")},
      {62, "\x20\x01\x0d\xb8\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01"s,
       std::string("2001:db8:0:1:0:1:0:1")},
      {63, "\x20\x01\x0d\xb8\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x01"s,
       std::string("2001:db8::1:0:0:1")},
      {27, std::string(10, '\0') + "\xff\xff\xc0\x00\x02\x01"s, std::string("::ffff:192.0.2.1")},
      {56, "\x00\x1b\x21\x3c\x4d\x5e"s, std::string("00:1b:21:3c:4d:5e")},
      {82, "eth0\0\0\0\0"s, std::string("eth0")},
      {40000, "caf\xc3\xa9 \xff!"s, std::string("caf\xc3\xa9 \xef\xbf\xbd!")},
      {33000, "\x00\x01"s, WideUnsigned{"\x00\x01"s}},
      {281, std::string(19, '\x01'), Bytes{std::string(19, '\x01')}},
      {95, "\x01\x02"s, Bytes{"\x01\x02"s}},
      {1, std::string(9, '\x01'), Bytes{std::string(9, '\x01')}},
  };
  for (const auto& c : cases) {
    // EXPECT_TRUE does not print the two values, so this trace tells which row failed.
    SCOPED_TRACE("type " + std::to_string(c.type) + " length " + std::to_string(c.bytes.size()));
    const auto form = form_of(c.type, static_cast<std::uint16_t>(c.bytes.size()));
    EXPECT_TRUE(make_value(form, c.bytes) == c.expected);
  }
}

}  // namespace
}  // namespace decoder
