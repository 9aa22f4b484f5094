// IPFIX decoding: template scope, set order, enterprise and variable-length fields,
// withdrawals, reduced-size integers and malformed messages.
#include <gtest/gtest.h>

#include "decoder/export_decoder.h"
#include "tests/support/netflow_builder.h"

namespace decoder {
namespace {

using namespace std::string_literals;
using test_support::Ipfix;
using test_support::V9;

// As a template field's length, this marks a value that carries its own length: one byte in front
// of it, or 0xff and then two bytes, as in ff 01 2c for 300.
constexpr unsigned kVariable = 65535;

// Gives ~0 for a column that is absent or holds another type, so a failed lookup shows up as a
// wrong number in the comparison instead of an exception from std::get.
std::uint64_t number(const FlowRecord& r, const char* name) {
  const FieldValue* v = r.find(name);
  return v && std::holds_alternative<std::uint64_t>(*v) ? std::get<std::uint64_t>(*v) : ~0ull;
}

std::string text(const FlowRecord& r, const char* name) {
  const FieldValue* v = r.find(name);
  return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<none>";
}

// Keeps the record's field order, so comparing the result with a list checks order, missing fields
// and extra fields at once.
std::vector<std::string> names(const FlowRecord& r) {
  std::vector<std::string> out;
  for (const auto& f : r.data) out.emplace_back(column_name(f.column));
  return out;
}

TEST(DecodeIpfix, TemplatesAreScopedPerTransportSessionAndDomain) {
  TemplateStore store;
  // Three templates take the same ID 256 in one store, set apart by port (4000 or 4001) or domain
  // (0 or 7). Were either left out of the key, a later template would replace an earlier one and
  // the checks below would find the wrong columns.
  decode_export(Ipfix(0).templates(256, {{1, 4}}).bytes(), store, "192.0.2.1", 4000);
  decode_export(Ipfix(0).templates(256, {{2, 4}}).bytes(), store, "192.0.2.1", 4001);
  decode_export(Ipfix(7).templates(256, {{4, 1}, {5, 1}, {7, 2}}).bytes(), store, "192.0.2.1",
                4000);

  // The s suffix keeps the zero bytes; a plain literal turned into std::string would end at the
  // first one.
  const auto a = decode_export(Ipfix(0).set(256, "\0\0\0\x10"s).bytes(), store, "192.0.2.1", 4000);
  const auto b = decode_export(Ipfix(0).set(256, "\0\0\0\x03"s).bytes(), store, "192.0.2.1", 4001);
  // Domain 7 splits its four bytes into three fields: 0x11 is protocol 17, the zero byte is
  // SRC_TOS and 0x0035 is port 53.
  const auto c =
      decode_export(Ipfix(7).set(256, "\x11\0\0\x35"s).bytes(), store, "192.0.2.1", 4000);
  ASSERT_EQ(a.flows.size(), 1u);
  ASSERT_EQ(b.flows.size(), 1u);
  ASSERT_EQ(c.flows.size(), 1u);
  EXPECT_EQ(names(a.flows[0]), std::vector<std::string>{"IN_BYTES"});
  EXPECT_EQ(number(a.flows[0], "IN_BYTES"), 16u);
  EXPECT_EQ(number(b.flows[0], "IN_PKTS"), 3u);
  EXPECT_EQ(number(c.flows[0], "PROTOCOL"), 17u);
  EXPECT_EQ(a.header.version, 10);
  EXPECT_EQ(a.header.count, 1);

  // Another address, and version 9 from the same address, know none of them.
  EXPECT_THROW(decode_export(Ipfix(0).set(256, "\0\0\0\x10"s).bytes(), store, "192.0.2.2", 4000),
               TemplateMissingError);
  EXPECT_THROW(decode_export(V9(0).flowset(256, "\0\0\0\x10"s).bytes(), store, "192.0.2.1", 4000),
               TemplateMissingError);
}

TEST(DecodeIpfix, SetsInAnyOrderWithPaddingAndReservedSets) {
  TemplateStore store;
  // Data before its template, two templates in one set, a reserved set (5), a set that the
  // decoder does not know (0), padding after records, and bytes after the message length.
  // 256: source port, destination port; 257: the other way round.
  std::string two_templates = "\x01\x00\0\x02\0\x07\0\x02\0\x0b\0\x02"s +
                              "\x01\x01\0\x02\0\x0b\0\x02\0\x07\0\x02"s + "\0\0"s;
  // The first set has nine bytes: two 4-byte records and one byte too few for a third. Its
  // template comes only in the next set, so the message's templates must be known before this data
  // can be read.
  const auto m = Ipfix()
                     .set(256, "\0\x50\0\x01\0\x51\0\x02\0"s)  // two records, one pad byte
                     .set(2, two_templates)
                     .set(5, "\x01\x02\x03"s)
                     .set(0, ""s)
                     .set(257, "\0\x35\0\x09"s)
                     .set(256, "\0\x52\0\x03"s)
                     .bytes() +
                 "trailing"s;
  // The text after the message must be cut off by the header's length. Read as a set, its first
  // four letters would give ID 0x7472 and length 0x6169, far past the end.
  const auto p = decode_export(m, store, "e", 1);
  ASSERT_EQ(p.flows.size(), 4u);
  EXPECT_EQ(number(p.flows[0], "L4_SRC_PORT"), 0x50u);
  EXPECT_EQ(number(p.flows[1], "L4_SRC_PORT"), 0x51u);
  // Template 257 puts the destination port first, so the leading two bytes land in L4_DST_PORT
  // here. Flows follow the order of the data sets, not of the template IDs.
  EXPECT_EQ(number(p.flows[2], "L4_DST_PORT"), 0x35u);
  EXPECT_EQ(number(p.flows[3], "L4_SRC_PORT"), 0x52u);
  // The count is of decoded records, 2 + 1 + 1, and not of the six sets in the message.
  EXPECT_EQ(p.header.count, 4);
  EXPECT_TRUE(p.contains_new_templates);
}

TEST(DecodeIpfix, EnterpriseFieldsAreSkippedNeverStoredAsStandardOnes) {
  TemplateStore store;
  // Reverse octets (element 1 of PEN 29305) between standard octets and packets, and a
  // variable-length enterprise field.
  decode_export(
      Ipfix().templates(300, {{1, 4}, {1, 4, 29305}, {2, 2}, {82, kVariable, 9}, {4, 1}}).bytes(),
      store, "e", 1);
  // By the template, 0000000a is IN_BYTES, 000000ff the enterprise counter, 0002 IN_PKTS, 03 with
  // abc the variable-length enterprise value and 06 the protocol. The literal is split after \x03
  // because the hex escape would otherwise take a, b and c as further digits.
  const auto p = decode_export(Ipfix()
                                   .set(300,
                                        "\0\0\0\x0a\0\0\0\xff\0\x02\x03"
                                        "abc\x06"s)
                                   .bytes(),
                               store, "e", 1);
  ASSERT_EQ(p.flows.size(), 1u);
  // Skipped fields must still use up their bytes, or the later columns would shift. If the
  // enterprise number were ignored, element 1 would add a second IN_BYTES of 255 and element 82 an
  // IF_NAME.
  EXPECT_EQ(names(p.flows[0]), (std::vector<std::string>{"IN_BYTES", "IN_PKTS", "PROTOCOL"}));
  EXPECT_EQ(number(p.flows[0], "IN_BYTES"), 10u);
  EXPECT_EQ(number(p.flows[0], "IN_PKTS"), 2u);
  EXPECT_EQ(number(p.flows[0], "PROTOCOL"), 6u);
}

TEST(DecodeIpfix, VariableLengthValues) {
  TemplateStore store;
  decode_export(Ipfix().templates(300, {{82, kVariable}, {7, 2}, {83, kVariable}}).bytes(), store,
                "e", 1);
  // Too long for a one-byte length, so it needs the 3-byte form below: 0x012c is 1 * 256 + 44 =
  // 300.
  const std::string long_name(300, 'x');
  const std::string records =
      "\x04"
      "eth0"
      "\0\x50"
      "\x00"s +  // 1-byte lengths, an empty value
      "\xff\x00\x02"
      "lo"
      "\0\x51"
      "\xff\x01\x2c"s +
      long_name +  // 3-byte form, short and long
      "\0"s;       // padding
  // The shortest record of this template takes 4 bytes: an empty name, a 2-byte port and an empty
  // description. The single zero byte at the end therefore cannot start a third record.
  const auto p = decode_export(Ipfix().set(300, records).bytes(), store, "e", 1);
  ASSERT_EQ(p.flows.size(), 2u);
  EXPECT_EQ(text(p.flows[0], "IF_NAME"), "eth0");
  EXPECT_EQ(number(p.flows[0], "L4_SRC_PORT"), 0x50u);
  EXPECT_EQ(text(p.flows[0], "IF_DESC"), "");
  // The 3-byte form is also valid for a length that one byte could hold: ff 00 02 means the same
  // as 02.
  EXPECT_EQ(text(p.flows[1], "IF_NAME"), "lo");
  EXPECT_EQ(number(p.flows[1], "L4_SRC_PORT"), 0x51u);
  EXPECT_EQ(text(p.flows[1], "IF_DESC"), long_name);
}

TEST(DecodeIpfix, ReducedSizeIntegersAreTheSameUnsignedValue) {
  TemplateStore store;
  decode_export(
      Ipfix().templates(300, {{1, 1}, {2, 3}, {10, 2}, {16, 2}, {23, 5}, {24, 8}}).bytes(), store,
      "e", 1);
  // The template's lengths 1, 3, 2, 2, 5 and 8 add up to these 21 bytes, exactly one record.
  const auto p = decode_export(Ipfix()
                                   .set(300,
                                        "\xfe"
                                        "\x01\x02\x03"
                                        "\x00\x07"
                                        "\xfd\xe8"
                                        "\x01\x00\x00\x00\x00"
                                        "\xff\xff\xff\xff\xff\xff\xff\xff"s)
                                   .bytes(),
                               store, "e", 1);
  ASSERT_EQ(p.flows.size(), 1u);
  // The top bit of the single byte is set, so reading it as signed would give a huge number
  // instead of 254.
  EXPECT_EQ(number(p.flows[0], "IN_BYTES"), 0xfeu);
  EXPECT_EQ(number(p.flows[0], "IN_PKTS"), 0x010203u);
  EXPECT_EQ(number(p.flows[0], "INPUT_SNMP"), 7u);
  EXPECT_EQ(number(p.flows[0], "SRC_AS"), 65000u);
  // The five bytes hold 2^32, which a 32-bit intermediate would cut to 0.
  EXPECT_EQ(number(p.flows[0], "OUT_BYTES"), 0x0100000000u);
  EXPECT_EQ(number(p.flows[0], "OUT_PKTS"), ~0ull);
}

TEST(DecodeIpfix, WithdrawalsApplyInMessageOrderAndRedefinitionsReplace) {
  TemplateStore store;
  decode_export(Ipfix()
                    .templates(256, {{4, 1}, {5, 1}, {7, 2}})
                    .templates(257, {{7, 2}, {11, 2}})
                    .options(258, 1, {{302, 4}, {305, 4}})
                    .bytes(),
                store, "e", 1);
  // Data of 256 before its withdrawal decodes; after it, the set has no template.
  EXPECT_EQ(decode_export(Ipfix().set(256, "\x06\0\0\x50"s).withdraw(2, 256).bytes(), store, "e", 1)
                .flows.size(),
            1u);
  EXPECT_THROW(decode_export(Ipfix().set(256, "\x06\0\0\x50"s).bytes(), store, "e", 1),
               TemplateMissingError);

  // A redefinition replaces: 257 now starts with a protocol byte.
  decode_export(Ipfix().templates(257, {{4, 1}, {5, 1}, {11, 2}}).bytes(), store, "e", 1);
  // The old and the new template 257 both describe 4-byte records, so this data would decode under
  // either. Only the column names show which one was used: the old one would give two ports.
  const auto p = decode_export(Ipfix().set(257, "\x11\0\0\x35"s).bytes(), store, "e", 1);
  ASSERT_EQ(p.flows.size(), 1u);
  EXPECT_EQ(names(p.flows[0]), (std::vector<std::string>{"PROTOCOL", "SRC_TOS", "L4_DST_PORT"}));

  // All data templates go (ID 2); the options template stays until all options go (ID 3).
  decode_export(Ipfix().withdraw(2, 2).bytes(), store, "e", 1);
  // The store's key joins address and port as "e:1", and 0 is the observation domain. 256 was
  // withdrawn earlier, so 257 is the data template that this step removes.
  EXPECT_EQ(store.find("e:1", 0, 257), nullptr);
  EXPECT_NE(store.find("e:1", 0, 258), nullptr);
  decode_export(Ipfix().withdraw(3, 3).bytes(), store, "e", 1);
  EXPECT_EQ(store.find("e:1", 0, 258), nullptr);

  // A template learned after a withdrawal of all in the same message stays.
  decode_export(Ipfix().withdraw(2, 2).templates(260, {{4, 1}}).bytes(), store, "e", 1);
  // Withdrawal clears what was known at its place in the message; applied after all templates had
  // been learned, it would remove 260 too.
  EXPECT_NE(store.find("e:1", 0, 260), nullptr);
}

TEST(DecodeIpfix, DataWithoutTemplateIsMissingAndSaysWhetherTheMessageTaughtSome) {
  TemplateStore store;
  // A try block rather than EXPECT_THROW, because the flag inside the exception is checked as
  // well.
  try {
    decode_export(Ipfix().set(256, "\x06"s).bytes(), store, "e", 1);
    FAIL() << "decoded without a template";
  } catch (const TemplateMissingError& e) {
    EXPECT_FALSE(e.learned_new_templates);
  }
  try {
    // The message teaches 300 but its data needs 256, so it still fails, this time with the flag
    // set.
    decode_export(Ipfix().templates(300, {{4, 1}}).set(256, "\x06"s).bytes(), store, "e", 1);
    FAIL() << "decoded without a template";
  } catch (const TemplateMissingError& e) {
    EXPECT_TRUE(e.learned_new_templates);
    EXPECT_NE(store.find("e:1", 0, 300), nullptr);  // learned all the same
  }
}

// One bad message: the name labels a failure, and the reason is a part of the expected error text.
struct MalformedCase {
  const char* name;
  std::string message;
  const char* reason;
};

TEST(DecodeIpfix, MalformedMessagesSayWhatWasWrongAndTeachNothing) {
  TemplateStore store;
  // Template 257 needs at least 1 + 2 + 2 = 5 bytes. The three bad bodies for it below are exactly
  // that long, so each is a record that breaks off and not leftover padding.
  decode_export(
      Ipfix().templates(256, {{1, 4}}).templates(257, {{82, kVariable}, {7, 2}, {11, 2}}).bytes(),
      store, "e", 1);
  // A message without sets is just the 16-byte header, so the first case is one byte short.
  const std::string header = Ipfix().bytes();
  // Offsets count from the start of the message: 16 bytes of header, then 4 per set header.
  // Template 301's set takes 4 + 4 + 2 * 4 = 16 bytes, which puts its data at 16 + 16 + 4 = 36. In
  // the last case 1001 and 1000 records each stay below the limit, and only their sum of 2001
  // breaks it, so the count must run across sets.
  const MalformedCase cases[] = {
      {"short datagram", header.substr(0, 15),
       "datagram of 15 bytes is shorter than its header at offset 0"},
      {"length past datagram", Ipfix().set(256, "\0\0\0\x01"s).message_length(100).bytes(),
       "message length 100 exceeds the datagram of 24 bytes"},
      {"length below header", Ipfix().message_length(12).bytes(),
       "message length 12 is shorter than its header"},
      {"set length 3", Ipfix().raw("\x01\x00\x00\x03"s).bytes(),
       "set length 3 below 4 at offset 16"},
      {"set past message", Ipfix().raw("\x01\x00\x00\x10\0\0\0\0"s).bytes(),
       "set of 16 bytes runs past the message"},
      {"truncated set header", Ipfix().raw("\x01\x00"s).bytes(),
       "truncated set header at offset 16"},
      {"template ID below 256", Ipfix().templates(255, {{1, 4}}).bytes(),
       "template ID 255 below 256"},
      {"template record past set", Ipfix().set(2, "\x01\x00\x00\x02\x00\x01\x00\x04"s).bytes(),
       "template record runs past its set"},
      {"enterprise number past set",
       Ipfix().set(2, "\x01\x00\x00\x01\x80\x01\x00\x04\0\0"s).bytes(),
       "template record runs past its set"},
      {"field of length 0", Ipfix().templates(300, {{1, 0}}).bytes(), "template field of length 0"},
      {"no scope field", Ipfix().options(300, 0, {{1, 4}}).bytes(),
       "options template with no scope field"},
      {"scope count above field count", Ipfix().options(300, 2, {{1, 4}}).bytes(),
       "options template with 2 scope fields of 1"},
      {"variable length past set",
       Ipfix()
           .set(257,
                "\x09"
                "abcd"s)
           .bytes(),
       "variable-length value runs past its set"},
      {"long length past set",
       Ipfix()
           .set(257,
                "\xff\x00\x05"
                "ab"s)
           .bytes(),
       "variable-length value runs past its set"},
      {"fixed field after variable past set",
       Ipfix()
           .set(257,
                "\x02"
                "ab\x01\x02"s)
           .bytes(),
       "record runs past its set"},
      // Records under 4 bytes, whatever the kind of template and wherever the data set stands.
      {"3-byte data records",
       Ipfix().templates(301, {{4, 1}, {7, 2}}).set(301, "\x06\0\x50"s).bytes(),
       "template 301 allows data records of 3 bytes, shorter than 4 at offset 36"},
      {"data set before its short template",
       Ipfix().set(302, "\x06\x11"s).templates(302, {{4, 1}, {5, 1}}).bytes(),
       "template 302 allows data records of 2 bytes, shorter than 4 at offset 20"},
      {"variable-length records as short as 1 byte",
       Ipfix().templates(303, {{82, kVariable}}).set(303, "\0\0\0\0"s).bytes(),
       "template 303 allows data records of 1 bytes, shorter than 4"},
      {"2-byte options records",
       Ipfix().options(304, 1, {{302, 1}, {305, 1}}).set(304, "\x01\x04"s).bytes(),
       "template 304 allows data records of 2 bytes, shorter than 4"},
      {"more than 2000 records over two sets before their template",
       Ipfix()
           .set(305, std::string(std::size_t{4} * 1001, '\1'))
           .set(305, std::string(std::size_t{4} * 1000, '\1'))
           .templates(305, {{1, 4}})
           .bytes(),
       "more than 2000 records"},
  };
  for (const auto& c : cases) {
    try {
      decode_export(c.message, store, "e", 1);
      // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const MalformedPacketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
      // rfind from position 0 can match only at the start, which makes this a prefix check.
      EXPECT_EQ(std::string(e.what()).rfind("malformed IPFIX message: ", 0), 0u) << e.what();
    }
  }
  // A message whose last set is malformed keeps the templates of its first set to itself.
  try {
    // The template set takes 12 bytes and the withdrawal 8, so the two stray bytes stand at 16 +
    // 12 + 8 = 36. Both earlier sets are valid on their own.
    decode_export(Ipfix().templates(400, {{4, 1}}).withdraw(2, 256).raw("\x01\x00"s).bytes(), store,
                  "e", 1);
    ADD_FAILURE() << "a message with a truncated set header decoded";
  } catch (const MalformedPacketError& e) {
    EXPECT_STREQ(e.what(), "malformed IPFIX message: truncated set header at offset 36");
  }
  EXPECT_EQ(store.find("e:1", 0, 400), nullptr);
  // The withdrawal must be undone or held back just like the new template.
  EXPECT_NE(store.find("e:1", 0, 256), nullptr);
  // Only 256 and 257 are left, which also shows that no case in the loop added a template.
  EXPECT_EQ(store.size(), 2u);
}

}  // namespace
}  // namespace decoder
