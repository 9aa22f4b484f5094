/*
 * Feeds the sFlow decoder datagrams built word by word, and captured ones, and checks the flow
 * records, summary, extra fields and errors that come out. Each built case runs from sample
 * builder to Datagram to bytes(), then through the decoder, and the result is compared with values
 * written out by hand. Apart from the summary test, which calls decode_sflow itself, the tests
 * enter through decode_export, so picking sFlow by its leading bytes is tested along with the
 * decoding. The table tests take a fresh TemplateStore for each case, so no case leans on an
 * earlier one.
 */
#include "decoder/sflow_decoder.h"

#include <gtest/gtest.h>

#include <map>

#include "decoder/export_decoder.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/sflow_builder.h"

namespace decoder {
namespace {

namespace sf = test_support::sflow;
using sf::Frame;

// The largest value that leaves the top two bits, the format, at 0. It therefore counts as a plain
// ifIndex and must reach INPUT_SNMP and OUTPUT_SNMP unchanged, as 1073741823.
constexpr std::uint32_t kInternal = 0x3FFFFFFF;

// Renders numbers in decimal and strings as they are, so that one table of text can check columns
// of either type. Any other alternative becomes "<bytes>", which fails a comparison with a real
// value but still prints.
std::string text_of(const FieldValue& v) {
  if (const auto* n = std::get_if<std::uint64_t>(&v)) return std::to_string(*n);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return "<bytes>";
}

// Column name -> expected text; "" : the column must be empty.
using Columns = std::map<std::string, std::string>;

// Looks up only the columns named in the table; others the flow may hold go unchecked. The ASSERT
// leaves this helper alone, not the calling test: the remaining columns of this flow are skipped
// and the caller goes on to its next case.
void expect_columns(const FlowRecord& flow, const Columns& expected) {
  for (const auto& [name, value] : expected) {
    const FieldValue* v = flow.find(name);
    if (value.empty()) {
      // A null pointer is how find() reports a column without a value, so this tells an absent
      // column from one that holds 0. FRAGMENT_OFFSET, for one, is expected as "0" and not as "".
      EXPECT_EQ(v, nullptr) << name << " is " << (v ? text_of(*v) : "");
    } else {
      ASSERT_NE(v, nullptr) << name << " is empty";
      EXPECT_EQ(text_of(*v), value) << name;
    }
  }
}

// The extra element (id, enterprise) as a number, or -1 when absent.
std::int64_t extra_number(const FlowRecord& flow, std::uint16_t id,
                          std::optional<std::uint32_t> enterprise = std::nullopt) {
  // Stays -1 unless an element matches, which keeps an absent element apart from one whose value
  // is 0. If the same element occurs twice, the last one wins.
  std::int64_t found = -1;
  flow.extra.for_each([&](std::uint16_t i, std::optional<std::uint32_t> e, std::string_view b) {
    // The enterprise is compared as an optional, so an element without one does not match a 4300
    // key that has the same ID.
    if (i != id || e != enterprise) return;
    found = 0;
    // Folds the bytes in network order: C0 00 02 14 becomes 0xC0000214. Without the cast, a byte
    // of 0x80 or more could be sign-extended where char is signed, and would set all the higher
    // bits.
    for (const char c : b) found = found << 8 | static_cast<unsigned char>(c);
  });
  return found;
}

// The enum holds only the N of "4300.N"; the lookup needs the enterprise number as well, or the
// small IDs would be taken for IANA elements.
std::int64_t sflow_extra(const FlowRecord& flow, SflowExtra key) {
  return extra_number(flow, static_cast<std::uint16_t>(key), kSflowExtraPen);
}

// Protocol 6 and flags 0x18 come back as PROTOCOL 6 and TCP_FLAGS 24. The packet is 40 bytes, 20
// of IPv4 and 20 of TCP, and the cases that cut or pad a header count on that.
const std::string kTcp4 = Frame::ipv4(6) + Frame::tcp(0x18);

sf::FlowSampleFields internal() {
  sf::FlowSampleFields f;
  f.input = kInternal;
  f.output = kInternal;
  return f;
}

// One row of the table below. The columns are compared with the first flow only, and not at all
// when no flow is expected.
struct Case {
  const char* name;
  std::string datagram;
  std::size_t flows;
  Columns first;  // of the first flow
};

// Each row is a datagram that a plausible but wrong reading would still decode, only to other
// values. The expected columns therefore name the field that such a reading would get wrong.
TEST(SflowDecoder, DecodesEachPitfallRight) {
  sf::FlowSampleFields wide;
  wide.input = 0x01000005;  // ifIndex values of 2^24 and more need the expanded form
  // In the compact form the top bits 01 of this value would read as format 1, a dropped packet.
  // The expanded form carries the format in a word of its own, so the whole value survives as
  // 2147483647.
  wide.output = 0x7FFFFFFF;
  sf::FlowSampleFields dropped;
  // The compact form packs the format into the top 2 bits and the value into the low 30. This word
  // is format 1 with value 259, and must not show up as an ifIndex of 1073742083.
  dropped.output = 1u << 30 | 259;  // format 1: dropped, for reason 259
  sf::FlowSampleFields several;
  several.output = 2u << 30 | 3;  // format 2: sent to 3 interfaces
  // The tag carries VLAN 42 while the switch record beside it says 0, so SRC_VLAN has to come from
  // the frame.
  const std::string tagged_frame = Frame::ethernet(0x0800, {42}) + kTcp4;
  // Some rows rest on arithmetic. A cut at 14 + 20 + 8 bytes keeps the TCP ports, in bytes 0 to 3,
  // and loses the flags, in byte 13. The unpadded header is 14 + 40 + 3 = 57 bytes, no multiple of
  // 4. In the gateway record SRC_AS is 64512, the number after the router's own 65000, and DST_AS
  // is the last number of the path 100 200 300; with an empty path it falls back to the router's
  // AS.
  const std::vector<Case> cases = {
      {"Ethernet header: bytes are the frame length, VLAN from the tag when the record says 0",
       sf::Datagram()
           .add(sf::flow_sample(internal(),
                                {sf::extended_switch(0, 0), sf::raw_header(1, 1518, tagged_frame)}))
           .bytes(),
       1,
       {{"IN_BYTES", "1518"},
        {"IN_PKTS", "1"},
        {"SAMPLING_INTERVAL", "100"},
        {"SAMPLING_ALGORITHM", "2"},
        {"INPUT_SNMP", "1073741823"},
        {"OUTPUT_SNMP", "1073741823"},
        {"SRC_VLAN", "42"},
        {"DST_VLAN", ""},
        {"IN_SRC_MAC", "02:00:00:00:00:01"},
        {"IN_DST_MAC", "02:00:00:00:00:02"},
        {"IP_PROTOCOL_VERSION", "4"},
        {"IPV4_SRC_ADDR", "10.0.0.1"},
        {"IPV4_DST_ADDR", "10.0.0.2"},
        {"PROTOCOL", "6"},
        {"SRC_TOS", "40"},
        {"MIN_TTL", "61"},
        {"MAX_TTL", "61"},
        {"IPV4_IDENT", "4660"},
        {"FRAGMENT_OFFSET", "0"},
        {"L4_SRC_PORT", "1234"},
        {"L4_DST_PORT", "80"},
        {"TCP_FLAGS", "24"},
        {"FIRST_SWITCHED", "1000"},
        {"LAST_SWITCHED", "1000"}}},
      {"header protocol 11: IPv4 without Ethernet",
       sf::Datagram().add(sf::flow_sample({}, {sf::raw_header(11, 120, kTcp4)})).bytes(),
       1,
       {{"IN_BYTES", "120"},
        {"IPV4_SRC_ADDR", "10.0.0.1"},
        {"L4_DST_PORT", "80"},
        {"IN_SRC_MAC", ""}}},
      {"header protocol 12: IPv6 without Ethernet, past a hop-by-hop header",
       sf::Datagram()
           .add(sf::flow_sample(
               {},
               {sf::raw_header(
                   12, 90, Frame::ipv6(0) + std::string("\x11\0\0\0\0\0\0\0", 8) + Frame::udp())}))
           .bytes(),
       1,
       {{"IP_PROTOCOL_VERSION", "6"},
        {"IPV6_SRC_ADDR", "2001:db8::1"},
        {"IPV6_DST_ADDR", "2001:db8::2"},
        {"IPV6_FLOW_LABEL", "74565"},
        {"SRC_TOS", "184"},
        {"MIN_TTL", "60"},
        {"PROTOCOL", "17"},
        {"L4_SRC_PORT", "5353"},
        {"IPV4_IDENT", ""}}},
      {"expanded sample with ifIndex values of 2^24 and more",
       sf::Datagram()
           .add(sf::expanded_flow_sample(wide,
                                         {sf::raw_header(1, 64, Frame::ethernet(0x0800) + kTcp4)}))
           .bytes(),
       1,
       {{"INPUT_SNMP", "16777221"}, {"OUTPUT_SNMP", "2147483647"}, {"IN_BYTES", "64"}}},
      {"output format 1 (dropped) is no ifIndex",
       sf::Datagram().add(sf::flow_sample(dropped, {sf::raw_header(11, 60, kTcp4)})).bytes(),
       1,
       {{"INPUT_SNMP", "1"}, {"OUTPUT_SNMP", ""}}},
      {"output format 2 (several interfaces) is no ifIndex",
       sf::Datagram().add(sf::flow_sample(several, {sf::raw_header(11, 60, kTcp4)})).bytes(),
       1,
       {{"OUTPUT_SNMP", ""}}},
      {"a counter sample beside flow samples makes no flow",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::raw_header(11, 60, kTcp4)}))
           .add(sf::counter_sample(7, 3))
           .add(sf::flow_sample({}, {sf::raw_header(11, 70, kTcp4)}))
           .bytes(),
       2,
       {{"IN_BYTES", "60"}}},
      {"several records in one sample: switch, router, gateway and header",
       sf::Datagram()
           .add(sf::flow_sample(
               {},
               {sf::extended_switch(10, 20), sf::tagged(1002, sf::words({1, 0xC0000201, 24, 16})),
                sf::tagged(1003, sf::words({1, 0xC0000202, 65000, 64512, 64513,
                                            2,               // segments
                                            2, 2, 100, 200,  // AS_SEQUENCE 100 200
                                            1, 1, 300,       // AS_SET 300
                                            1, 0xFFFF0001,   // a community
                                            100})),          // local preference
                sf::raw_header(1, 1000, Frame::ethernet(0x0800, {99}) + kTcp4)}))
           .bytes(),
       1,
       {{"SRC_VLAN", "10"},
        {"DST_VLAN", "20"},
        {"IPV4_NEXT_HOP", "192.0.2.1"},
        {"SRC_MASK", "24"},
        {"DST_MASK", "16"},
        {"BGP_IPV4_NEXT_HOP", "192.0.2.2"},
        {"SRC_AS", "64512"},
        {"DST_AS", "300"},
        {"IN_BYTES", "1000"}}},
      {"two raw header records: the sample's frame is the first one's",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::raw_header(1, 1500, Frame::ethernet(0x0800, {10}) + kTcp4),
                                     sf::raw_header(1, 900, Frame::ethernet(0x0800) + kTcp4)}))
           .bytes(),
       1,
       {{"IN_BYTES", "1500"}, {"SRC_VLAN", "10"}}},
      {"an empty AS path: the destination is in the router's own AS",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::tagged(1003, sf::words({0, 65000, 1, 2, 0, 0, 7}))}))
           .bytes(),
       1,
       {{"SRC_AS", "1"}, {"DST_AS", "65000"}, {"BGP_IPV4_NEXT_HOP", ""}}},
      {"a header cut inside TCP gives the ports, not the flags",
       sf::Datagram()
           .add(sf::flow_sample(
               {},
               {sf::raw_header(1, 1500, (Frame::ethernet(0x0800) + kTcp4).substr(0, 14 + 20 + 8))}))
           .bytes(),
       1,
       {{"L4_SRC_PORT", "1234"}, {"L4_DST_PORT", "80"}, {"TCP_FLAGS", ""}, {"IN_BYTES", "1500"}}},
      {"an IPv6 agent",
       sf::Datagram(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x20", 16), 3)
           .add(sf::flow_sample({}, {sf::raw_header(11, 60, kTcp4)}))
           .bytes(),
       1,
       {{"IPV4_SRC_ADDR", "10.0.0.1"}}},
      {"a raw header without its padding to a whole word",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::tagged(1, sf::words({1, 200, 4, 57}) +
                                                       Frame::ethernet(0x0800) + kTcp4 + "abc")}))
           .bytes(),
       1,
       {{"IN_BYTES", "200"}, {"L4_DST_PORT", "80"}}},
      {"Ethernet frame data before the raw header: the header's frame length",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::tagged(2, sf::words({1400, 0, 0, 0, 0, 0x0800})),
                                     sf::raw_header(1, 1518, Frame::ethernet(0x0800) + kTcp4)}))
           .bytes(),
       1,
       {{"IN_BYTES", "1518"}}},
      {"bytes after the last sample are padding",
       sf::Datagram().add(sf::flow_sample({}, {sf::raw_header(11, 60, kTcp4)})).bytes() +
           std::string(8, '\0'),
       1,
       {{"IN_BYTES", "60"}}},
      {"IPv6 data record: no IN_BYTES from the IP length",
       sf::Datagram()
           .add(sf::flow_sample(
               {}, {sf::tagged(4, sf::words({1280, 17}) + Frame::ipv6(0).substr(8, 32) +
                                      sf::words({53, 4000, 0, 5}))}))
           .bytes(),
       1,
       {{"IN_BYTES", ""},
        {"IPV6_DST_ADDR", "2001:db8::2"},
        {"PROTOCOL", "17"},
        {"L4_SRC_PORT", "53"},
        {"SRC_TOS", "5"}}},
      {"IPv4 data and Ethernet frame data records",
       sf::Datagram()
           .add(sf::flow_sample(
               {}, {sf::tagged(3, sf::words({1400, 6, 0x0A000001, 0x0A000002, 22, 5000, 0x10, 8})),
                    sf::tagged(2, sf::words({1418, 0x02000000, 0x00AA0000, 0x02000000, 0x00BB0000,
                                             0x0800}))}))
           .bytes(),
       1,
       {{"IN_BYTES", "1418"},
        {"IPV4_SRC_ADDR", "10.0.0.1"},
        {"L4_SRC_PORT", "22"},
        {"TCP_FLAGS", "16"},
        {"IN_SRC_MAC", "02:00:00:00:00:aa"},
        {"IN_DST_MAC", "02:00:00:00:00:bb"}}},
      {"counter samples only: nothing to store, not an error",
       sf::Datagram().add(sf::counter_sample(1, 1)).add(sf::counter_sample(1, 2)).bytes(),
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateStore templates;
    ExportPacket p;
    // Fatal on purpose: after a throw p would still be empty, and the checks below would only add
    // noise.
    ASSERT_NO_THROW(p = decode_export(c.datagram, templates, "192.0.2.20"));
    // The version is 0x10005 and not the 5 on the wire, which shows that the datagram was taken
    // for sFlow.
    EXPECT_EQ(p.header.version, kSflowVersion);
    ASSERT_EQ(p.flows.size(), c.flows);
    // The count on the wire is of samples, and decoding replaces it with the number of flows. The
    // row with two flow samples around a counter sample sends 3 and must report 2.
    EXPECT_EQ(p.header.count, static_cast<int>(c.flows));
    if (c.flows > 0) expect_columns(p.flows[0], c.first);
  }
}

// Sends four samples, of which one is a flow sample, one a counter sample and two are of kinds the
// decoder does not know, and checks that each lands in the right counter.
TEST(SflowDecoder, SummarySaysWhatTheDatagramHeld) {
  sf::FlowSampleFields f;
  f.sequence = 41;
  f.source_index = 7;
  f.drops = 3;
  const std::string unknown_record = sf::tagged(2000, std::string(12, '\0'));
  // A tag holds the enterprise in its upper 20 bits and the format in the lower 12. This one ends
  // in format 1, so a decoder that looked at the format alone would take its four zero bytes for a
  // raw packet header.
  const std::string enterprise_record = sf::tagged(4300u << 12 | 1, std::string(4, '\0'));
  const ExportPacket p = decode_sflow(
      sf::Datagram(std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x20", 16), 9, 77, 5000)
          .add(sf::flow_sample(f, {unknown_record, enterprise_record}))
          .add(sf::counter_sample(12, 7))
          .add(sf::tagged(4300u << 12 | 1, std::string(16, '\0')))  // an enterprise's sample
          .add(sf::tagged(9, std::string(4, '\0')))                 // an unknown format
          .bytes());
  EXPECT_EQ(p.header.sequence, 77u);
  EXPECT_EQ(p.header.source_id, 9u);
  EXPECT_EQ(p.header.uptime_ms, 5000u);
  // Must hold before the dereference below, hence ASSERT.
  ASSERT_TRUE(p.sflow.has_value());
  const SflowSummary& s = *p.sflow;
  EXPECT_EQ(s.agent, "2001:db8::20");
  EXPECT_EQ(s.sub_agent, 9u);
  EXPECT_EQ(s.flow_samples, 1u);
  EXPECT_EQ(s.counter_samples, 1u);
  // The two samples after the counter sample: one with an enterprise, one of format 9. Both have
  // to be stepped over by their length for the datagram to decode.
  EXPECT_EQ(s.skipped_samples, 2u);
  EXPECT_EQ(s.skipped_records, 2u);
  // Skipped samples are counted but get no entry here: four were sent and two are listed. The size
  // is asserted because the lines below index the vector.
  ASSERT_EQ(s.samples.size(), 2u);
  EXPECT_FALSE(s.samples[0].counter);
  EXPECT_EQ(s.samples[0].sequence, 41u);
  EXPECT_EQ(s.samples[0].source_index, 7u);
  EXPECT_EQ(s.samples[0].drops, 3u);
  EXPECT_TRUE(s.samples[1].counter);
  EXPECT_EQ(s.samples[1].sequence, 12u);
  ASSERT_EQ(p.flows.size(), 1u);  // a flow sample of unknown records is still a flow
}

// Decodes one datagram twice, with and without keep_extra, and checks that the values no column
// can hold appear in the first result and leave no trace in the second.
TEST(SflowDecoder, ExtraFieldsHoldWhatHasNoColumn) {
  sf::FlowSampleFields f = internal();
  // Replaces only the output: format 1 with value 259. The input stays a plain ifIndex, so one
  // sample shows both a format that is reported and one that is not.
  f.output = 1u << 30 | 259;
  f.sequence = 5;
  f.pool = 4000;
  f.drops = 2;
  const std::string frame = Frame::ethernet(0x0800) + kTcp4;
  // With Ethernet frame data too: the frame's length is said once.
  const std::string datagram =
      sf::Datagram()
          .add(sf::flow_sample(f, {sf::tagged(2, sf::words({1518, 0, 0, 0, 0, 0x0800})),
                                   sf::raw_header(1, 1518, frame)}))
          .bytes();
  TemplateStore templates;
  const ExportPacket with = decode_export(datagram, templates, "e", 0, {.keep_extra = true});
  ASSERT_EQ(with.flows.size(), 1u);
  const FlowRecord& r = with.flows[0];
  EXPECT_EQ(extra_number(r, 130), 0xC0000214);  // the agent, 192.0.2.20
  EXPECT_EQ(extra_number(r, 312), 1518);
  // extra_number returns the last match and would hide a duplicate, so the occurrences of 312 are
  // counted here. Both records of the sample give the frame's length as 1518, and it must be kept
  // once.
  int frame_sizes = 0;
  r.extra.for_each([&](std::uint16_t id, auto, auto) { frame_sizes += id == 312; });
  EXPECT_EQ(frame_sizes, 1);
  std::string section;
  // The element holds the sampled header bytes themselves, so it is compared as a string; as a
  // number it would not fit.
  r.extra.for_each([&](std::uint16_t id, auto, std::string_view b) {
    if (id == 315) section = b;
  });
  EXPECT_EQ(section, frame);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kSubAgent), 1);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kSampleSequence), 5);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kSamplePool), 4000);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kDrops), 2);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kOutputFormat), 1);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kOutputValue), 259);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kStripped), 4);
  EXPECT_EQ(sflow_extra(r, SflowExtra::kInputFormat), -1);  // a plain ifIndex

  const ExportPacket without = decode_export(datagram, templates, "e");
  EXPECT_TRUE(without.flows[0].extra.empty());
}

// Each row breaks one length, count or type in an otherwise plausible datagram. The whole datagram
// must be refused, including any good samples that come before the lie.
TEST(SflowDecoder, AnyLieMakesTheDatagramMalformed) {
  // The good sample that several rows spoil. Its first 8 bytes are the tag and the length, so
  // substr(8) leaves the body, which the first row wraps again under a false length of 4000.
  const std::string sample = sf::flow_sample({}, {sf::raw_header(11, 60, kTcp4)});
  const std::string whole = sf::Datagram().add(sample).bytes();
  // The large counts probe arithmetic as well as bounds: 2^30 samples of 4 bytes make 2^32, which
  // is 0 in 32 bits. In the AS path row the last three words claim one segment of type 2 with 1000
  // numbers, and the record ends there.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a sample length past the datagram",
       sf::Datagram().add(sf::tagged(1, sample.substr(8), 4000)).bytes()},
      {"the datagram cut inside a sample", whole.substr(0, whole.size() - 6)},
      {"more samples claimed than sent", sf::Datagram().add(sample).claim(2).bytes()},
      {"a sample count the datagram cannot hold",
       sf::Datagram().add(sample).claim(1u << 30).bytes()},
      {"more records claimed than the sample holds",
       sf::Datagram().add(sf::flow_sample({}, {sf::raw_header(11, 60, kTcp4)}, 2)).bytes()},
      {"a record count of 2^32 - 1",
       sf::Datagram().add(sf::flow_sample({}, {}, 0xFFFFFFFF)).bytes()},
      {"a record length past its sample",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::tagged(1, sf::words({11, 60, 4, 40}), 400)}))
           .bytes()},
      {"a header length past its record",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::tagged(1, sf::words({11, 60, 4, 400}) + kTcp4)}))
           .bytes()},
      {"a flow sample shorter than its fixed fields",
       sf::Datagram().add(sf::tagged(1, sf::words({1, 2, 3}))).bytes()},
      {"an extended switch record too short",
       sf::Datagram().add(sf::flow_sample({}, {sf::tagged(1001, sf::words({1, 2}))})).bytes()},
      {"an AS path longer than its record",
       sf::Datagram()
           .add(sf::flow_sample({}, {sf::tagged(1003, sf::words({1, 1, 1, 2, 3, 1, 2, 1000}))}))
           .bytes()},
      {"a generic interface counters record too short",
       sf::Datagram().add(sf::counter_sample(1, 1, 40)).bytes()},
      {"an agent address of unknown type", sf::words({5, 3, 1, 1, 1, 1, 0})},
      {"a header cut before its sample count", sf::words({5, 1, 0xC0000214, 1, 1})},
      {"an IPv6 agent address cut off", sf::words({5, 2, 0x20010db8, 0})},
  };
  for (const auto& [name, datagram] : cases) {
    SCOPED_TRACE(name);
    TemplateStore templates;
    // Accepts MalformedPacketError or a type derived from it; any other exception, or none, fails
    // the row, and the loop goes on.
    EXPECT_THROW(decode_export(datagram, templates, "e"), MalformedPacketError);
  }
  TemplateStore templates;
  // Apart from its first word this is a complete header with no samples, so only the version can
  // be the reason for the error.
  EXPECT_THROW(decode_export(sf::words({4, 1, 0xC0000214, 1, 1, 1, 0}), templates, "e"),
               UnsupportedVersionError);
}

}  // namespace
}  // namespace decoder

namespace decoder {
namespace {

// pmacctd 1.7.7's sfprobe with an IPv6 agent address writes datagrams whose fields after the
// address do not line up (../shared/sflow-captures/README.md): a decoder that trusted them would
// store made-up samples (a sampling rate of 0x3FFFFFFF, addresses from the wrong bytes). Every one
// is malformed, and none is stored.
TEST(SflowDecoder, AnExportersMisalignedDatagramsAreAllMalformed) {
  const auto datagrams = test_support::read_pcap(
      (test_support::testdata_dir() / "captures" / "pmacct-sflow-v6agent-malformed.pcap").string());
  // Without this an empty or shortened capture would let the loop below pass having checked little
  // or nothing.
  ASSERT_GT(datagrams.size(), 400u);
  // One store serves the whole capture, so the datagrams are decoded in sequence as from a running
  // exporter, each under its own source address.
  TemplateStore templates;
  for (const auto& d : datagrams) {
    EXPECT_THROW(decode_export(d.payload, templates, d.source_address), MalformedPacketError);
  }
}

}  // namespace
}  // namespace decoder
