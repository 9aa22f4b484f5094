// PSAMP: IPFIX records that carry a packet's first bytes (dataLinkFrameSection 315,
// ipHeaderPacketSection 313) get the columns those bytes hold from the header parser, where the
// record does not give them itself.
#include <gtest/gtest.h>

#include <map>

#include "decoder/export_decoder.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/sflow_builder.h"

namespace decoder {
namespace {

using test_support::Ipfix;
using test_support::sflow::Frame;

std::string text(const FlowRecord& r, const char* name) {
  const FieldValue* v = r.find(name);
  if (v == nullptr) return "";
  if (const auto* n = std::get_if<std::uint64_t>(v)) return std::to_string(*n);
  return std::get<std::string>(*v);
}

// A variable-length IPFIX value (RFC 7011 section 7), shorter than 255 bytes.
std::string varlen(const std::string& bytes) { return static_cast<char>(bytes.size()) + bytes; }

TEST(Psamp, HeaderSectionsFillTheColumnsTheRecordLacks) {
  const std::string frame = Frame::ethernet(0x0800, {42}) + Frame::ipv4(6) + Frame::tcp(0x12);
  const std::string v6 = Frame::ipv6(17) + Frame::udp();
  const struct {
    const char* name;
    unsigned element;
    std::string section;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"dataLinkFrameSection",
       315,
       frame,
       {{"IN_SRC_MAC", "02:00:00:00:00:01"},
        {"SRC_VLAN", "42"},
        {"IPV4_SRC_ADDR", "10.0.0.1"},
        {"PROTOCOL", "6"},
        {"L4_SRC_PORT", "7"},  // the record's own field wins
        {"L4_DST_PORT", "80"},
        {"TCP_FLAGS", "18"},
        {"IN_BYTES", "1514"}}},
      {"ipHeaderPacketSection, IPv6",
       313,
       v6,
       {{"IPV6_SRC_ADDR", "2001:db8::1"},
        {"PROTOCOL", "17"},
        {"L4_DST_PORT", "53"},
        {"L4_SRC_PORT", "7"},
        {"IN_SRC_MAC", ""}}},
      {"ipHeaderPacketSection cut in the IPv4 header",
       313,
       Frame::ipv4(6).substr(0, 12),
       {{"IPV4_SRC_ADDR", ""}, {"L4_SRC_PORT", "7"}}},
      {"an empty section", 315, "", {{"IN_SRC_MAC", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateStore store;
    const std::string record = std::string("\0\0\x05\xea\0\x07", 6) + varlen(c.section);
    const auto p = decode_export(
        Ipfix().templates(256, {{1, 4}, {7, 2}, {c.element, 65535}}).set(256, record).bytes(),
        store, "192.0.2.1");
    ASSERT_EQ(p.flows.size(), 1u);
    for (const auto& [column, value] : c.expected)
      EXPECT_EQ(text(p.flows[0], column.c_str()), value) << column;
  }
}

}  // namespace
}  // namespace decoder
