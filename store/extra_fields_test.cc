/*
 * Pins the exact JSON text that a record's extra elements become, by comparing whole strings, so a
 * change in spacing, member order or number format fails here. Most cases fill a
 * decoder::ExtraElements by hand and render it directly; the cap cases check the text's length
 * together with the count of elements left out. The last test takes the longer path through whole
 * packets and prepare_export, and expects the same text whether it was rendered ahead or not.
 */
#include "store/extra_fields.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "store/prepared_export.h"

namespace store {
namespace {

using namespace std::string_literals;

// Renders a record holding just this element under the default cap. The check on left_out tells a
// value dropped by the cap from one rendered wrongly; it does not end the test, so the caller's
// comparison still runs.
std::string render_one(std::uint16_t id, std::optional<std::uint32_t> enterprise,
                       const std::string& bytes) {
  decoder::ExtraElements e;
  e.add(id, enterprise, bytes);
  const ExtraFields f = render_extra_fields(e);
  EXPECT_EQ(f.left_out, 0u);
  return f.text;
}

// Each element by its abstract data type and length.
TEST(ExtraFields, ValueByTypeAndLength) {
  struct Case {
    const char* what;
    std::uint16_t id;
    std::optional<std::uint32_t> enterprise;
    // The raw value, most significant byte first. A literal with a zero byte in it needs the s
    // suffix: without it the conversion to std::string stops at the first NUL, and "\x00\xAB"
    // would arrive as an empty value.
    std::string bytes;
    const char* json;
  };
  // NTP 2023-11-14 22:13:20 UTC (1700000000 s since 1970) and half a second.
  const std::string ntp_half = "\xE8\xFE\x6F\x80\x80\x00\x00\x00"s;
  // The first half of ntp_half, 0xE8FE6F80, is 3908988800 seconds since 1900; less the 2208988800
  // seconds from 1900 to 1970 that gives 1700000000. The second half, 0x80000000, is half of 2^32,
  // hence 500000 microseconds. Integers beyond 2^53 are expected as strings, since a JSON reader
  // that keeps numbers as doubles would turn 9007199254740993 into 9007199254740992.
  const Case cases[] = {
      {"unsigned8", 136, {}, "\x02", R"({"136": 2})"},
      {"unsigned16 in 1 byte (reduced size)", 139, {}, "\x03", R"({"139": 3})"},
      {"unsigned32", 234, {}, "\x60\x00\x00\x02"s, R"({"234": 1610612738})"},
      {"unsigned64 at 2^53",
       198,
       {},
       "\x00\x20\x00\x00\x00\x00\x00\x00"s,
       R"({"198": 9007199254740992})"},
      {"unsigned64 beyond 2^53",
       198,
       {},
       "\x00\x20\x00\x00\x00\x00\x00\x01"s,
       R"({"198": "9007199254740993"})"},
      {"unsigned16 in 4 bytes: not its length", 139, {}, "\x00\x00\x01\x00"s, R"({"139": 256})"},
      {"unsigned8 in 3 bytes: hex", 136, {}, "\x01\x02\x03"s, R"({"136": "010203"})"},
      {"signed32, negative in 2 bytes", 434, {}, "\xFF\xFE"s, R"({"434": -2})"},
      {"dateTimeSeconds", 151, {}, "\x65\x53\xF1\x00"s, R"({"151": 1700000000})"},
      {"dateTimeMilliseconds",
       153,
       {},
       "\x00\x00\x01\x8B\xCF\xE5\x68\x7B"s,
       R"({"153": 1700000000123})"},
      {"dateTimeMicroseconds (NTP)", 155, {}, ntp_half, R"({"155": 1700000000500000})"},
      {"dateTimeNanoseconds (NTP), beyond 2^53",
       157,
       {},
       ntp_half,
       R"({"157": "1700000000500000000"})"},
      {"dateTimeMicroseconds in 16 bytes: hex",
       154,
       {},
       std::string(16, '\x01'),
       R"({"154": "01010101010101010101010101010101"})"},
      {"ipv4Address", 130, {}, "\xC0\x00\x02\x07"s, R"({"130": "192.0.2.7"})"},
      {"ipv6Address, RFC 5952",
       140,
       {},
       "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\x01",
       R"({"140": "2001:db8::1"})"},
      {"macAddress", 56, 29305, "\x00\x1A\x2B\x3C\x4D\x5E"s,
       R"({"29305.56": "00:1a:2b:3c:4d:5e"})"},
      {"string, NUL padding cut", 236, {}, "vrf-\xC3\xA9\0\0"s, R"({"236": "vrf-\u00e9"})"},
      {"string not valid UTF-8: hex", 236, {}, "a\xFF"s, R"({"236": "61ff"})"},
      {"octetArray", 210, {}, "\x00\xAB"s, R"({"210": "00ab"})"},
      {"boolean true", 276, {}, "\x01", R"({"276": true})"},
      {"boolean false", 276, {}, "\x02", R"({"276": false})"},
      {"boolean 7: not a boolean, hex", 276, {}, "\x07", R"({"276": "07"})"},
      {"float64", 311, {}, "\x3F\xD0\x00\x00\x00\x00\x00\x00"s, R"({"311": 0.25})"},
      {"float64 in 4 bytes", 311, {}, "\x3F\x40\x00\x00"s, R"({"311": 0.75})"},
      {"float64 NaN: hex",
       311,
       {},
       "\x7F\xF8\x00\x00\x00\x00\x00\x00"s,
       R"({"311": "7ff8000000000000"})"},
      {"unknown element of 3 bytes", 999, {}, "\x01\x02\x03"s, R"({"999": "010203"})"},
      {"unknown element of 2 bytes", 999, {}, "\x01\x02"s, R"({"999": 258})"},
      {"enterprise element: untyped", 12, 9, "\xC0\x00\x02\x07"s, R"({"9.12": 3221225991})"},
      {"reverse element, typed as its IANA twin", 8, 29305, "\xC0\x00\x02\x07"s,
       R"({"29305.8": "192.0.2.7"})"},
      {"empty variable-length value", 999, {}, "", R"({"999": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(render_one(c.id, c.enterprise, c.bytes), c.json);
  }
}

TEST(ExtraFields, RepeatedElementsBecomeAnArrayInRecordOrder) {
  decoder::ExtraElements e;
  // The values of 243 (0x0A, 0x14, 0x1E) are separated by other elements, yet must meet in one
  // member, which stands where the first of them was, ahead of 136.
  e.add(243, {}, "\x00\x0A"s);
  e.add(136, {}, "\x01"s);
  e.add(243, {}, "\x00\x14"s);
  e.add(1, 29305, "\x00\x00\x00\x05"s);
  e.add(243, {}, "\x00\x1E"s);
  EXPECT_EQ(render_extra_fields(e).text, R"({"243": [10, 20, 30], "136": 1, "29305.1": 5})");
}

// No elements give an empty string, not "{}": that is the text of a record whose elements were all
// left out.
TEST(ExtraFields, NoElementsNoText) { EXPECT_EQ(render_extra_fields({}).text, ""); }

// Members that would take the text past the cap are left out, with every element after them,
// and counted; the text stays a JSON object.
TEST(ExtraFields, CapLeavesOutAndCounts) {
  decoder::ExtraElements e;
  // Written as a number, a member such as "1000": 16909060 takes 16 characters, and 18 with its
  // separator. All 400 would need 7200; 227 fit, in 4086.
  for (int i = 0; i < 400; ++i)
    e.add(static_cast<std::uint16_t>(1000 + i), {}, "\x01\x02\x03\x04"s);
  const ExtraFields f = render_extra_fields(e);
  ASSERT_LE(f.text.size(), kExtraFieldsCap);
  EXPECT_GT(f.text.size(), kExtraFieldsCap - 40);  // full up to the last member that fit
  EXPECT_EQ(f.text.back(), '}');
  // Counting colons counts members only because the values here are plain numbers; a MAC or IPv6
  // address would add colons of its own.
  const std::size_t members =
      static_cast<std::size_t>(std::count(f.text.begin(), f.text.end(), ':'));
  EXPECT_EQ(members + f.left_out, 400u);
  EXPECT_GT(f.left_out, 0u);

  // A lone value larger than the cap leaves an empty object.
  decoder::ExtraElements big;
  // The 3000 raw bytes are below the cap, but become 6000 hex digits.
  big.add(315, {}, std::string(3000, 'x'));
  const ExtraFields only = render_extra_fields(big);
  EXPECT_EQ(only.text, "{}");
  EXPECT_EQ(only.left_out, 1u);

  // A few members: the first that does not fit ends the object, smaller ones after it too.
  decoder::ExtraElements few;
  // Each long value takes 3000 hex digits, so one fits under 4096 and two do not.
  few.add(1001, {}, std::string(1500, 'x'));
  few.add(1002, {}, std::string(1500, 'x'));
  few.add(1003, {}, "\x01"s);
  const ExtraFields part = render_extra_fields(few);
  std::string hex;
  // 78 is the hex code of 'x'.
  for (int i = 0; i < 1500; ++i) hex += "78";
  EXPECT_EQ(part.text, "{\"1001\": \"" + hex + "\"}");
  EXPECT_EQ(part.left_out, 2u);

  // A number after a long value: in when the object, closed, takes the cap exactly, out when
  // it would take more.
  for (const auto& [hex_bytes, fits] : {std::pair{2033u, true}, std::pair{2034u, false}}) {
    decoder::ExtraElements near;
    near.add(1001, {}, std::string(hex_bytes, 'x'));
    near.add(1002, 29305, "\x00\x10"s);  // {"1001": "7878…78", "29305.1002": 16}
    const ExtraFields f = render_extra_fields(near);
    SCOPED_TRACE(hex_bytes);
    EXPECT_EQ(f.left_out, fits ? 0u : 1u);
    EXPECT_EQ(f.text.find("\"29305.1002\": 16}") != std::string::npos, fits);
    // The first member alone, with both braces, takes 2 * hex_bytes + 12 characters; the second
    // adds 18 with its separator. So 2033 bytes give 4066 + 30 = 4096, exactly the cap, while 2034
    // would give 4098 and stay at 4080 without the second member.
    EXPECT_EQ(f.text.size(), fits ? kExtraFieldsCap : 2 * hex_bytes + 12);
  }
}

// flowtap renders an export's fields on its processing thread; storing then takes them as they
// are. Both ways give each flow row the same text, and a flow without elements none.
TEST(ExtraFields, RenderedBeforeStoringAsStoringWouldRenderThem) {
  decoder::ExportPacket packet;
  for (int i = 0; i < 3; ++i) {
    decoder::FlowRecord r;
    r.set("IN_BYTES", std::uint64_t(100 + i));
    // Flow 1 has no elements but sits between two that do, so a span skipped for it would shift
    // flow 2 onto the wrong text.
    if (i != 1) r.extra.add(136, {}, std::string(1, static_cast<char>(i + 1)));
    if (i == 2) r.extra.add(136, {}, "\x04"s);
    packet.flows.push_back(std::move(r));
  }
  EXPECT_TRUE(render_extras({decoder::FlowRecord{}}).spans.empty());
  auto copy = packet;
  const PreparedExport in_place = prepare_export(1.0, {"192.0.2.1", 2055}, copy);
  // A fresh copy, so that nothing the first call did to its packet can reach the second.
  copy = packet;
  const PreparedExport before =
      prepare_export(1.0, {"192.0.2.1", 2055}, copy, render_extras(packet.flows));
  ASSERT_EQ(before.rows.size(), 3u);
  const std::vector<std::string> expected = {R"({"136": 1})", "", R"({"136": [3, 4]})"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(in_place.extra(in_place.rows[i]), expected[i]);
    EXPECT_EQ(before.extra(before.rows[i]), expected[i]);
  }
}

}  // namespace
}  // namespace store
