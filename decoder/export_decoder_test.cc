/*
 * Feeds hand-built datagrams to decode_export and checks the records, headers and error texts that
 * come back, then drives TemplateStore directly to check its limits. In the version 9 tests one
 * store carries over from call to call, so the order of the calls matters: what an earlier
 * datagram taught decides how a later one is read. Field lists are pairs of type and length, and
 * datagram bytes are written as std::string literals so that zero bytes in them survive. The store
 * tests skip the datagrams and call learn, find and forget_all with small limits, then compare
 * what is left and how many bytes it holds.
 */
#include "decoder/export_decoder.h"

#include <gtest/gtest.h>

#include "tests/support/netflow_builder.h"

namespace decoder {
namespace {

using namespace std::string_literals;

using test_support::legacy;
using test_support::V9;

// A missing column gives all ones instead of a null dereference, so the comparison fails with a
// readable value. A value held as another type, such as an address string, makes std::get throw.
std::uint64_t number(const FlowRecord& r, const char* name) {
  const FieldValue* v = r.find(name);
  return v ? std::get<std::uint64_t>(*v) : ~0ull;
}

// All three templates have ID 256. They differ in exporter address or source ID, so each must be
// stored apart and each data flowset read with its own layout.
TEST(DecodeV9, TemplatesAreScopedPerExporterAndSourceId) {
  TemplateStore store;
  const auto a = V9(0).templates(256, {{1, 4}, {2, 4}}).bytes();
  const auto b = V9(0).templates(256, {{2, 2}, {1, 2}}).bytes();
  const auto c = V9(7).templates(256, {{4, 1}, {5, 1}, {6, 2}}).bytes();
  EXPECT_TRUE(decode_export(a, store, "192.0.2.1").contains_new_templates);
  EXPECT_TRUE(decode_export(b, store, "192.0.2.2").contains_new_templates);
  EXPECT_TRUE(decode_export(c, store, "192.0.2.1").contains_new_templates);
  // The same definition again is not news. It would be if b or c had overwritten a's entry, so
  // this also checks the scoping.
  EXPECT_FALSE(decode_export(a, store, "192.0.2.1").contains_new_templates);

  // Two 4-byte fields: 0x10 is 16 bytes and 2 is the packet count.
  const auto pa =
      decode_export(V9(0).flowset(256, "\0\0\0\x10\0\0\0\x02"s).bytes(), store, "192.0.2.1");
  // The second exporter's layout has 2-byte fields with packets first, so 3 is the packet count
  // and 0x30, or 48, the bytes. Read with the first layout, the four bytes would not fill one
  // record.
  const auto pb = decode_export(V9(0).flowset(256, "\0\x03\0\x30"s).bytes(), store, "192.0.2.2");
  const auto pc = decode_export(V9(7).flowset(256, "\x11\0\0\0"s).bytes(), store, "192.0.2.1");
  ASSERT_EQ(pa.flows.size(), 1u);
  ASSERT_EQ(pb.flows.size(), 1u);
  ASSERT_EQ(pc.flows.size(), 1u);
  EXPECT_EQ(number(pa.flows[0], "IN_BYTES"), 16u);
  EXPECT_EQ(number(pa.flows[0], "IN_PKTS"), 2u);
  EXPECT_EQ(number(pb.flows[0], "IN_PKTS"), 3u);
  EXPECT_EQ(number(pb.flows[0], "IN_BYTES"), 48u);
  EXPECT_EQ(number(pc.flows[0], "PROTOCOL"), 17u);
}

TEST(DecodeV9, ChangedTemplateReplacesTheOld) {
  TemplateStore store;
  decode_export(V9().templates(300, {{1, 4}}).bytes(), store, "e");
  EXPECT_TRUE(decode_export(V9().templates(300, {{1, 2}, {2, 2}}).bytes(), store, "e")
                  .contains_new_templates);
  // Four bytes fit the old layout and the new one alike, so only the value tells which was used:
  // the old single field would give 0x01020005, the new first field gives 0x0102.
  const auto p = decode_export(V9().flowset(300, "\x01\x02\0\x05"s).bytes(), store, "e");
  ASSERT_EQ(p.flows.size(), 1u);
  EXPECT_EQ(number(p.flows[0], "IN_BYTES"), 0x0102u);
}

TEST(DecodeV9, DataBeforeItsTemplateIsMissingUntilTheTemplateComes) {
  TemplateStore store;
  // Kept in a variable because the very same bytes are decoded again at the end, once the template
  // is known.
  const auto data = V9().flowset(256, "\0\0\0\x05"s).bytes();
  try {
    decode_export(data, store, "e");
    // FAIL returns from the test at once, so the later steps do not run on a store in an
    // unexpected state.
    FAIL() << "decoded without a template";
  } catch (const TemplateMissingError& e) {
    EXPECT_FALSE(e.learned_new_templates);
    EXPECT_EQ(e.outcome.lacked_templates, std::vector<std::uint16_t>{256});
  }
  // A template for another ID, then data of the still unknown ones: it did learn something, and
  // says what it learned, what it lacked (each once) and its header.
  try {
    decode_export(V9(7)
                      .templates(300, {{1, 4}})
                      .flowset(256, "\0\0\0\x05"s)
                      .flowset(257, "\0\0\0\x05"s)
                      .flowset(256, "\0\0\0\x05"s)
                      .bytes(),
                  store, "e");
    FAIL() << "decoded without a template";
  } catch (const TemplateMissingError& e) {
    EXPECT_TRUE(e.learned_new_templates);
    EXPECT_EQ(e.outcome.learned_templates, std::vector<std::uint16_t>{300});
    EXPECT_EQ(e.outcome.lacked_templates, (std::vector<std::uint16_t>{256, 257}));
    EXPECT_EQ(e.outcome.header.source_id, 7u);
    EXPECT_EQ(e.outcome.header.version, 9);
    EXPECT_TRUE(e.outcome.flows.empty());
  }
  decode_export(V9().templates(256, {{2, 4}}).bytes(), store, "e");
  // This overload decodes as a first arrival even though the bytes were seen before. That makes no
  // difference here, as the datagram carries no template records to apply twice.
  const auto p = decode_export(data, store, "e");
  ASSERT_EQ(p.flows.size(), 1u);
  EXPECT_EQ(number(p.flows[0], "IN_PKTS"), 5u);
}

TEST(DecodeV9, TemplateLaterInTheSameDatagramServesEarlierData) {
  TemplateStore store;
  // The first flowset comes before its template. Giving up on it as soon as the ID is not found
  // would throw, so the decoder has to take in the whole datagram's templates before it calls data
  // undecodable.
  const auto p = decode_export(V9().flowset(256, "\0\x01\0\x02"s)
                                   .templates(256, {{7, 2}, {11, 2}})
                                   .flowset(256, "\0\x03\0\x04"s)
                                   .bytes(),
                               store, "e");
  ASSERT_EQ(p.flows.size(), 2u);
  // The flows keep the datagram's order: ports 1 and 2 come from the flowset ahead of the
  // template, 3 and 4 from the one after it.
  EXPECT_EQ(number(p.flows[0], "L4_SRC_PORT"), 1u);
  EXPECT_EQ(number(p.flows[1], "L4_DST_PORT"), 4u);
  EXPECT_TRUE(p.contains_new_templates);
}

TEST(DecodeV9, OptionsDataIsUnderstoodButNotAFlow) {
  TemplateStore store;
  // An options record here is one 4-byte scope field plus options of 4 and 1 bytes, 9 in all. It
  // must be recognised by its options template and left out of the flows, or the count below would
  // be three.
  const auto p = decode_export(V9().options(257, {{2, 4}}, {{34, 4}, {35, 1}})
                                   .flowset(257, "\0\0\0\x01\0\0\0\x04\x02"s)  // one 9-byte record
                                   .templates(256, {{4, 1}, {5, 1}, {7, 2}})
                                   .flowset(256, "\x06\0\0\x50\x11\0\0\x35"s)
                                   .bytes(),
                               store, "e");
  EXPECT_TRUE(p.contains_new_templates);
  ASSERT_EQ(p.flows.size(), 2u);
  // The second 4-byte record starts with 0x11, protocol 17.
  EXPECT_EQ(number(p.flows[1], "PROTOCOL"), 17u);
}

TEST(DecodeV9, PaddingIsSkippedAndCountIsNotTrusted) {
  TemplateStore store;
  decode_export(V9().templates(256, {{4, 1}, {7, 2}, {11, 2}}, 2).bytes(), store, "e");
  // Records of 5 bytes: an odd flowset length with 1 pad byte, an unaligned next flowset, and
  // zero padding after the last flowset. The header count says 0.
  const auto p = decode_export(V9(0, 0)
                                   .flowset(256, "\x06\0\x50\0\x51\x11\0\x35\0\x36\0"s)
                                   .flowset(256, "\x01\0\x01\0\x02"s)
                                   .raw(std::string(6, '\0'))
                                   .bytes(),
                               store, "e");
  // The header's count is passed on as sent, yet it does not limit the records: two come from the
  // first flowset and one from the second.
  EXPECT_EQ(p.header.count, 0);
  ASSERT_EQ(p.flows.size(), 3u);
  EXPECT_EQ(number(p.flows[1], "L4_SRC_PORT"), 0x35u);
  EXPECT_EQ(number(p.flows[2], "PROTOCOL"), 1u);

  // 1 to 3 bytes cannot hold a flowset header or a template record: after the last flowset, or
  // after the last template of a flowset, they are padding whatever they hold.
  for (const std::string& tail : {"\x01"s, "\xff\x02"s, "\x01\x02\x03"s}) {
    SCOPED_TRACE(tail.size());
    // The tail lies outside the flowset's length here, while in the template datagram below it is
    // part of the flowset's content. The two paths have to tell padding from a broken header
    // separately.
    const auto after_flowsets =
        decode_export(V9().flowset(256, "\x01\0\x01\0\x02"s).raw(tail).bytes(), store, "e");
    EXPECT_EQ(after_flowsets.flows.size(), 1u);
    // Spelled out by hand so the tail can follow the record: ID 0x012c is 300, then one field of
    // type 4 and length 2.
    const auto after_template =
        decode_export(V9().flowset(0, "\x01\x2c\0\x01\0\x04\0\x02"s + tail).bytes(), store, "e");
    EXPECT_TRUE(after_template.contains_new_templates);
    // Without this other layout for 300 in between, the next round would send a definition the
    // store already has, and contains_new_templates would be false.
    decode_export(V9().templates(300, {{1, 4}, {2, 4}}).bytes(), store, "e");  // a change again
  }
}

TEST(DecodeV9, RepeatedAndUnknownFieldTypes) {
  TemplateStore store;
  // IN_BYTES twice, an unknown type (136) and an unlisted one (500) between.
  decode_export(V9().templates(256, {{1, 2}, {136, 1}, {2, 1}, {500, 3}, {1, 2}}).bytes(), store,
                "e");
  // The 9 bytes split by the template's lengths into 00 01, ff, 07, aa bb cc and 00 09. The
  // unknown fields yield no value, but their 1 and 3 bytes must still be stepped over, or the
  // packet count would not be 7.
  const auto p =
      decode_export(V9().flowset(256, "\0\x01\xff\x07\xaa\xbb\xcc\0\x09"s).bytes(), store, "e");
  ASSERT_EQ(p.flows.size(), 1u);
  const auto& data = p.flows[0].data;
  // One entry per column: the repeated IN_BYTES holds its last value, 9 and not 1, and still
  // stands ahead of IN_PKTS.
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(column_name(data[0].column), "IN_BYTES");
  EXPECT_EQ(std::get<std::uint64_t>(data[0].value), 9u);
  EXPECT_EQ(column_name(data[1].column), "IN_PKTS");
  EXPECT_EQ(std::get<std::uint64_t>(data[1].value), 7u);
}

// The name only labels a failure. The datagram is a std::string because its bytes include zeros,
// at which a C string would end.
struct MalformedCase {
  const char* name;
  std::string datagram;
  const char* reason;  // found in the error's text
};

TEST(Decode, MalformedDatagramsSayWhatWasWrong) {
  TemplateStore store;
  // Template 258 has 8-byte records, which the case with 6 bytes of data relies on. Were it not
  // learned first, that case would throw TemplateMissingError, which the loop's catch does not
  // take.
  decode_export(V9().templates(256, {{1, 4}}).templates(258, {{1, 4}, {2, 4}}).bytes(), store, "e");
  // A 24-byte header with a count of 2 and a single 48-byte record: 72 bytes, where two records
  // need 24 + 96 = 120.
  std::string v5_short = "\0\x05\0\x02"s + std::string(20, '\0') + std::string(48, '\0');
  // The offsets follow from the version 9 header's 20 bytes: the first flowset starts at 20 and
  // its content, after its own 4-byte header, at 24. A flowset's length includes that header, so 0
  // and 3 are impossible, and 0 would not move the reader forward. The templates of 65535 + 1
  // bytes check that the sum of field lengths is held to a datagram's size, not just each length
  // by itself.
  const MalformedCase cases[] = {
      {"one byte", "\x00"s, "datagram of 1 bytes has no version"},
      {"v9 shorter than header", "\0\x09\0\x01"s, "datagram of 4 bytes is shorter than its header"},
      {"v1 shorter than header", "\0\x01\0\x00"s,
       "v1 datagram of 4 bytes is shorter than its 16-byte header"},
      {"v5 count beyond data", v5_short,
       "v5 header promises 2 records (120 bytes) but the datagram has 72"},
      {"flowset length 0", V9().raw("\x01\x00\x00\x00\x01\x02\x03\x04"s).bytes(),
       "flowset length 0 at offset 20"},
      {"flowset length 3", V9().raw("\x01\x00\x00\x03\x01\x02\x03\x04"s).bytes(),
       "flowset length 3 at offset 20"},
      {"flowset past end", V9().raw("\x01\x00\x00\x40\x01\x02\x03\x04"s).bytes(),
       "flowset of 64 bytes runs past the datagram"},
      {"flowset past end, 1 byte of it there", V9().raw("\x01\x00\x00\x40\x01"s).bytes(),
       "flowset of 64 bytes runs past the datagram"},
      {"template with no fields", V9().flowset(0, "\x01\x00\x00\x00"s).bytes(),
       "template with no fields"},
      {"template field of length 0", V9().templates(256, {{1, 0}}).bytes(),
       "template field of length 0"},
      {"template past flowset", V9().flowset(0, "\x01\x00\x00\x05\x00\x01\x00\x04"s).bytes(),
       "template runs past its flowset"},
      {"template id below 256", V9().templates(5, {{1, 4}}).bytes(), "template ID below 256"},
      {"options lengths not multiple of 4",
       V9().flowset(1, "\x01\x01\x00\x03\x00\x04\0\x22\0\x04\0\0"s).bytes(),
       "options template lengths not a multiple of 4"},
      {"data area does not fit", V9().flowset(258, "\0\0\0\x01\x02\x03"s).bytes(),
       "data flowset of 6 bytes does not hold whole records of 8 bytes"},
      {"options template past flowset", V9().flowset(1, "\x01\x01\0\x04\0"s).bytes(),
       "truncated options template record at offset 24"},
      {"options template id below 256", V9().options(255, {{1, 4}}, {{34, 4}}).bytes(),
       "options template ID below 256 at offset 24"},
      {"options template with no fields", V9().flowset(1, "\x01\x01\0\0\0\0"s).bytes(),
       "options template with no fields at offset 24"},
      {"record longer than a datagram", V9().templates(259, {{1, 65535}, {2, 1}}).bytes(),
       "template record longer than a datagram at offset 24"},
      {"options record longer than a datagram", V9().options(259, {{1, 65535}}, {{34, 1}}).bytes(),
       "template record longer than a datagram at offset 24"},
  };
  for (const auto& c : cases) {
    try {
      decode_export(c.datagram, store, "e");
      // Unlike FAIL, this notes the failure and lets the remaining cases run.
      ADD_FAILURE() << c.name << ": decoded";
    } catch (const MalformedPacketError& e) {
      // The reason need only occur somewhere in the text, so a case can leave out the prefix and
      // the offset.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos)
          << c.name << ": " << e.what();
    }
  }
  try {
    decode_export("\0\x07\0\0"s, store, "e");
    ADD_FAILURE() << "version 7 decoded";
  } catch (const UnsupportedVersionError& e) {
    EXPECT_STREQ(e.what(), "Unsupported NetFlow version 7");
  }
}

// A handful of bytes must not become thousands of rows downstream.
TEST(Decode, TinyRecordsAndHugeExportsAreMalformed) {
  TemplateStore store;
  // Records of 3, 4 and 3 bytes. The templates with 3-byte records are accepted when they arrive;
  // the error comes only once data uses them, which is why this call does not throw.
  decode_export(V9().templates(256, {{4, 1}, {7, 2}})
                    .templates(257, {{1, 4}})
                    .options(258, {{1, 2}}, {{34, 1}})
                    .bytes(),
                store, "e");
  // The last case spreads 1001 + 1000 records over two flowsets, so the limit of 2000 must hold
  // for the whole datagram and not per flowset. The first flowset takes 4 + 4004 bytes from offset
  // 20, so the second starts at 4028 and its data at 4032, the offset in the text.
  const struct {
    std::string datagram;
    std::string reason;
  } cases[] = {
      {V9().flowset(256, "\x06\0\x50\x11\0\x35"s).bytes(),
       "template 256 allows data records of 3 bytes, shorter than 4 at offset 24"},
      {V9().flowset(258, "\0\x01\x04\0\x01\x04"s).bytes(),
       "template 258 allows data records of 3 bytes, shorter than 4 at offset 24"},
      {V9().flowset(257, std::string(std::size_t{4} * 1001, '\1'))
           .flowset(257, std::string(std::size_t{4} * 1000, '\1'))
           .bytes(),
       "more than 2000 records at offset 4032"},
  };
  for (const auto& c : cases) {
    try {
      decode_export(c.datagram, store, "e");
      ADD_FAILURE() << c.reason << ": decoded";
    } catch (const MalformedPacketError& e) {
      // Here the whole text is compared, prefix included.
      EXPECT_EQ(e.what(), "malformed v9 datagram: " + c.reason);
    }
  }
  // The bounds themselves are allowed: 2000 records of exactly 4 bytes decode.
  EXPECT_EQ(
      decode_export(V9().flowset(257, std::string(std::size_t{4} * 2000, '\1')).bytes(), store, "e")
          .flows.size(),
      2000u);
}

TEST(DecodeLegacy, Version5RecordsCarryTheirHeaderSampling) {
  // srcaddr dstaddr nexthop input output dPkts dOctets First Last srcport dstport
  // pad tcp_flags prot tos src_as dst_as src_mask dst_mask pad
  const std::string record =
      "\xc0\x00\x02\x01\xc6\x33\x64\x02\x00\x00\x00\x00\x00\x03\x00\x04"
      "\x00\x00\x00\x05\x00\x00\x05\xdc\x00\x00\x00\x10\x00\x00\x00\x20"
      "\x04\x00\x00\x50\x00\x1b\x06\x08\xfd\xe8\x00\x01\x18\x10\x00\x00"s;
  TemplateStore store;
  // The 8 bytes after the common header fields are the sequence number 9, engine type 2, engine ID
  // 3 and the sampling word 0x4004. The top two bits of that word are the algorithm, 1, and the
  // lower 14 the interval, 4.
  const auto p = decode_export(legacy(5, 2, "\0\0\0\x09\x02\x03\x40\x04"s, record), store, "e");
  EXPECT_EQ(p.header.version, 5);
  EXPECT_EQ(p.header.count, 2);
  ASSERT_EQ(p.flows.size(), 2u);
  // The second record is the one checked, so a wrong record length or header values put on the
  // first record alone would show.
  const auto& r = p.flows[1];
  // 18 fields of the record itself plus the four taken from the header: engine type, engine ID,
  // sampling algorithm and sampling interval.
  ASSERT_EQ(r.data.size(), 22u);
  EXPECT_EQ(std::get<std::string>(*r.find("IPV4_SRC_ADDR")), "192.0.2.1");
  EXPECT_EQ(std::get<std::string>(*r.find("IPV4_DST_ADDR")), "198.51.100.2");
  EXPECT_EQ(number(r, "IN_BYTES"), 1500u);
  EXPECT_EQ(number(r, "L4_SRC_PORT"), 1024u);
  EXPECT_EQ(number(r, "TCP_FLAGS"), 0x1bu);
  EXPECT_EQ(number(r, "PROTOCOL"), 6u);
  EXPECT_EQ(number(r, "SRC_AS"), 65000u);
  EXPECT_EQ(number(r, "DST_MASK"), 16u);
  EXPECT_EQ(number(r, "ENGINE_TYPE"), 2u);
  EXPECT_EQ(number(r, "ENGINE_ID"), 3u);
  EXPECT_EQ(number(r, "SAMPLING_ALGORITHM"), 1u);
  EXPECT_EQ(number(r, "SAMPLING_INTERVAL"), 4u);
}

TEST(DecodeLegacy, Version1RecordLayout) {
  // The 32 zero bytes stand for the addresses, interfaces, counters and times, so the ports begin
  // at offset 32. After two bytes of padding come protocol, type of service and TCP flags, in that
  // order, whereas version 5 puts the flags ahead of the protocol.
  const std::string record =
      std::string(32, '\0') + "\x00\x35\x00\x36\x00\x00\x11\x08\x02"s + std::string(7, '\0');
  TemplateStore store;
  const auto p = decode_export(legacy(1, 1, "", record), store, "e");
  ASSERT_EQ(p.flows.size(), 1u);
  EXPECT_EQ(p.flows[0].data.size(), 14u);
  EXPECT_EQ(number(p.flows[0], "L4_SRC_PORT"), 0x35u);
  EXPECT_EQ(number(p.flows[0], "PROTOCOL"), 17u);
  EXPECT_EQ(number(p.flows[0], "SRC_TOS"), 8u);
  EXPECT_EQ(number(p.flows[0], "TCP_FLAGS"), 2u);
}

// A 4-byte unsigned field of `type`.
TemplateField unsigned_field(std::uint16_t type) {
  // The braces give the members not set below a defined value.
  TemplateField f{};
  f.type = type;
  f.length = 4;
  f.column = column_of_type(type);
  f.form = ValueForm::kUnsigned;
  return f;
}

// Each exporter pays for its own templates: past a limit the store forgets the oldest template
// of the exporter over its share, or of the largest holder when the whole store is full. The
// share is per address: the IPFIX sessions (source ports) of one address and its version 9
// templates count together.
TEST(TemplateStoreBound, OneExporterCannotEvictAnother) {
  const auto t = make_template(false, {unsigned_field(1)});
  // The size of one template is the unit for every byte limit below, so the cases do not depend on
  // how template_bytes counts.
  const std::size_t one = template_bytes(t);
  struct Learned {
    const char* exporter;
    std::uint16_t id;
  };
  // In the third case the store is full with real's two and flood's one. When flood's 257 arrives
  // both hold two, and flood loses its older one; its 258 then pushes out 257. Where sessions
  // share an address, counting ports apart would make the address with two templates in one
  // session the largest holder, and it would lose one instead. The IPv6 cases also need a bare
  // address, whose colons are not a port separator, told from the bracketed form with a port.
  struct Case {
    const char* name;
    // In order: templates in the whole store, their bytes, templates per address, bytes per
    // address. Each case lowers one of the four and leaves the others too high to matter.
    TemplateLimits limits;
    // The order is part of the case, since age decides which template goes.
    std::vector<Learned> learned;
    // Together these two name every template learned, so nothing can vanish or stay unnoticed.
    std::vector<Learned> kept, forgotten;
  } cases[] = {
      {"per exporter, by count",
       {100, 100 * one, 2, 100 * one},
       {{"real", 256}, {"flood", 256}, {"flood", 257}, {"flood", 258}},
       {{"real", 256}, {"flood", 257}, {"flood", 258}},
       {{"flood", 256}}},
      {"per exporter, by bytes",
       {100, 100 * one, 100, 2 * one},
       {{"real", 256}, {"flood", 256}, {"flood", 257}, {"flood", 258}},
       {{"real", 256}, {"flood", 257}, {"flood", 258}},
       {{"flood", 256}}},
      {"whole store full: the largest holder forgets",
       {3, 100 * one, 100, 100 * one},
       {{"real", 256}, {"real", 257}, {"flood", 256}, {"flood", 257}, {"flood", 258}},
       {{"real", 256}, {"real", 257}, {"flood", 258}},
       {{"flood", 256}, {"flood", 257}}},
      {"whole store full by bytes",
       {100, 3 * one, 100, 100 * one},
       {{"flood", 256}, {"flood", 257}, {"real", 256}, {"flood", 258}},
       {{"real", 256}, {"flood", 257}, {"flood", 258}},
       {{"flood", 256}}},
      {"whole store full: sessions of one address hold together",
       {3, 100 * one, 100, 100 * one},
       {{"192.0.2.1:4739", 256},
        {"192.0.2.1:4739", 257},
        {"192.0.2.9:1000", 256},
        {"192.0.2.9:1001", 256}},
       {{"192.0.2.1:4739", 256}, {"192.0.2.1:4739", 257}, {"192.0.2.9:1001", 256}},
       {{"192.0.2.9:1000", 256}}},
      {"whole store full: IPv6 sessions of one address hold together",
       {3, 100 * one, 100, 100 * one},
       {{"2001:db8::1", 256},
        {"2001:db8::1", 257},
        {"[2001:db8::9]:1000", 256},
        {"[2001:db8::9]:1001", 256}},
       {{"2001:db8::1", 256}, {"2001:db8::1", 257}, {"[2001:db8::9]:1001", 256}},
       {{"[2001:db8::9]:1000", 256}}},
      {"whole store full, each sender with one template: the store keeps to its limit",
       {2, 100 * one, 100, 100 * one},
       {{"a", 256}, {"b", 256}, {"c", 256}, {"d", 256}},
       {{"a", 256}, {"d", 256}},
       {{"b", 256}, {"c", 256}}},
      {"whole store full, senders of one template each: the one that came last pays, whatever "
       "the addresses' order",
       {3, 100 * one, 100, 100 * one},
       {{"203.0.113.1", 256}, {"10.0.0.1", 256}, {"10.0.0.2", 256}, {"10.0.0.3", 256}},
       {{"203.0.113.1", 256}, {"10.0.0.1", 256}, {"10.0.0.3", 256}},
       {{"10.0.0.2", 256}}},
      {"per address by count, across its sessions",
       {100, 100 * one, 2, 100 * one},
       {{"192.0.2.1:4739", 256},
        {"192.0.2.9:1000", 256},
        {"192.0.2.9:1001", 256},
        {"192.0.2.9:1002", 256}},
       {{"192.0.2.1:4739", 256}, {"192.0.2.9:1001", 256}, {"192.0.2.9:1002", 256}},
       {{"192.0.2.9:1000", 256}}},
      {"per address by bytes, across its sessions and version 9",
       {100, 100 * one, 100, 2 * one},
       {{"[2001:db8::1]:4739", 256},
        {"2001:db8::9", 256},
        {"[2001:db8::9]:1000", 256},
        {"[2001:db8::9]:1001", 256}},
       {{"[2001:db8::1]:4739", 256}, {"[2001:db8::9]:1000", 256}, {"[2001:db8::9]:1001", 256}},
       {{"2001:db8::9", 256}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new store for each case, so no holdings or forgotten count carry over.
    TemplateStore store(c.limits);
    // learn reports a new template as such even when taking it in pushes another one out.
    for (const Learned& l : c.learned) EXPECT_TRUE(store.learn(l.exporter, 0, l.id, t));
    // Lookups use the full exporter text, port included, although the limits add up by address.
    for (const Learned& l : c.kept)
      EXPECT_NE(store.find(l.exporter, 0, l.id), nullptr) << l.exporter << l.id;
    for (const Learned& l : c.forgotten)
      EXPECT_EQ(store.find(l.exporter, 0, l.id), nullptr) << l.exporter << l.id;
    EXPECT_EQ(store.take_forgotten(), c.forgotten.size());
    // Reading the count also resets it, so each forgotten template is reported once.
    EXPECT_EQ(store.take_forgotten(), 0u);
    // The byte total must shrink with every template forgotten; a total that only grew would in
    // time make the store evict without need.
    EXPECT_EQ(store.bytes(), c.kept.size() * one);
  }
}

// An exporter's restart or an IPFIX withdrawal of all templates frees their bytes and places.
TEST(TemplateStoreBound, ForgettingAllOfAnExporterAndDomainFreesTheirShare) {
  const auto t = make_template(false, {unsigned_field(1)});
  const auto o = make_template(true, {unsigned_field(1), unsigned_field(2)}, 1);
  // Only the limit of 3 per exporter can be reached here; "e" is at it after the first three calls
  // below, while "f" has its own share.
  TemplateStore store({100, 100 * template_bytes(o), 3, 100 * template_bytes(o)});
  store.learn("e", 0, 256, t);
  store.learn("e", 0, 257, o);
  store.learn("e", 1, 256, t);
  store.learn("f", 0, 256, t);
  // The last argument false picks data templates: the options template 257 in the same domain
  // stays, as do domain 1 and the other exporter.
  store.forget_all("e", 0, false);
  EXPECT_EQ(store.find("e", 0, 256), nullptr);
  EXPECT_NE(store.find("e", 0, 257), nullptr);
  EXPECT_NE(store.find("e", 1, 256), nullptr);
  EXPECT_NE(store.find("f", 0, 256), nullptr);
  EXPECT_EQ(store.bytes(), 2 * template_bytes(t) + template_bytes(o));
  store.learn("e", 0, 300, t);  // the exporter's third: within its limit again
  // Had the removed template still counted, 300 would have been e's fourth and pushed one out. The
  // zero also shows that forget_all's own removals are not reported as forgotten.
  EXPECT_EQ(store.take_forgotten(), 0u);
  EXPECT_EQ(store.size(), 4u);
}

// Withdrawing all templates in one IPFIX session leaves the other sessions of its address alone,
// and frees their share of the address's holding.
TEST(TemplateStoreBound, ForgettingAllOfASessionLeavesTheAddressesOtherSessions) {
  const auto t = make_template(false, {unsigned_field(1)});
  TemplateStore store({100, 100 * template_bytes(t), 3, 100 * template_bytes(t)});
  // Three holdings of one address: two IPFIX sessions and, under the bare address, its version 9
  // templates. That fills its limit of 3.
  store.learn("192.0.2.9:1000", 0, 256, t);
  store.learn("192.0.2.9:1001", 0, 256, t);
  store.learn("192.0.2.9", 0, 256, t);
  store.forget_all("192.0.2.9:1000", 0, false);
  EXPECT_EQ(store.find("192.0.2.9:1000", 0, 256), nullptr);
  EXPECT_NE(store.find("192.0.2.9:1001", 0, 256), nullptr);
  // The bare address is the beginning of the session's text, yet it is a key of its own and must
  // not be swept away with it.
  EXPECT_NE(store.find("192.0.2.9", 0, 256), nullptr);
  EXPECT_EQ(store.bytes(), 2 * template_bytes(t));
  store.learn("192.0.2.9:1002", 0, 256, t);  // the address's third: within its limit again
  EXPECT_EQ(store.take_forgotten(), 0u);
  store.learn("192.0.2.9:1003", 0, 256, t);  // its fourth: its oldest goes
  EXPECT_EQ(store.take_forgotten(), 1u);
  // With port 1000 withdrawn, port 1001 holds the oldest of the address's templates, ahead of the
  // version 9 one and port 1002.
  EXPECT_EQ(store.find("192.0.2.9:1001", 0, 256), nullptr);
  EXPECT_EQ(store.size(), 3u);
}

TEST(TemplateStoreBound, ANewLayoutChangesTheBytesHeld) {
  TemplateStore store;
  const auto small = make_template(false, {unsigned_field(1)});
  const auto large = make_template(false, {unsigned_field(1), unsigned_field(2)});
  store.learn("e", 0, 256, small);
  // A different layout under a known ID counts as learned, so the caller hears of the change.
  EXPECT_TRUE(store.learn("e", 0, 256, large));
  // The old layout's bytes are given back: adding without subtracting would leave the sum of both.
  EXPECT_EQ(store.bytes(), template_bytes(large));
  // Makes sure the two sizes differ, as otherwise the byte check above could not tell an updated
  // total from one left at the old layout's size.
  EXPECT_GT(template_bytes(large), template_bytes(small));
  EXPECT_EQ(store.size(), 1u);
}

}  // namespace
}  // namespace decoder
