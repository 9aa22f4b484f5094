/*
 * Checks the packet header parser on byte strings built by hand: whole packets, packets cut at
 * chosen points and input that must give no IP header. The first test runs a table that pairs
 * bytes with the fields they should yield, and turns a value whose presence flag is unset into -1,
 * so that absent and zero stay apart. The second test reads the link and network fields which the
 * table leaves out. Local helpers build extension headers, fragment headers and MPLS entries, and
 * Frame supplies the other layers.
 */
#include "decoder/packet_header.h"

#include <gtest/gtest.h>

#include "tests/support/sflow_builder.h"

namespace decoder {
namespace {

using test_support::sflow::Frame;

std::string be16(std::uint16_t v) { return Frame::be16(v); }

// An IPv6 extension header of `length` bytes (a multiple of 8) whose next header is `next`.
std::string extension(std::uint8_t next, std::size_t length) {
  std::string s;
  s.push_back(static_cast<char>(next));
  // The length byte counts 8-byte units beyond the first: 24 bytes are written as 2, which the
  // parser turns back into (2 + 1) * 8.
  s.push_back(static_cast<char>(length / 8 - 1));
  s.resize(length, '\0');
  return s;
}

std::string fragment_header(std::uint8_t next, std::uint16_t offset) {
  std::string s;
  s.push_back(static_cast<char>(next));
  s.push_back(0);
  // The offset sits above three low bits, the lowest of which says that more fragments follow:
  // offset 100 is written as 801, and 801 >> 3 is 100 again. The four identification bytes are
  // non-zero, so reading them as part of another field would show.
  s += be16(static_cast<std::uint16_t>(offset << 3 | 1)) + std::string(4, '\x07');
  return s;
}

// Packs the label into the top 20 bits, leaves the traffic class 0, and adds the bottom-of-stack
// bit and a TTL of 64. `label` must fit in 20 bits, or its high bits are shifted out.
std::string mpls_entry(std::uint32_t label, bool bottom) {
  const std::uint32_t v = label << 12 | (bottom ? 0x100u : 0) | 64;
  return be16(static_cast<std::uint16_t>(v >> 16)) + be16(static_cast<std::uint16_t>(v));
}

// What a case expects; -1: the field must be absent.
struct Expect {
  // The cases fill these members by position, so a new member belongs at the end, and reordering
  // them would change what the existing cases expect. Version, label count and fragment offset
  // default to 0 because the parser has no presence flag for them.
  int ip_version = 0;
  int protocol = -1;
  int src_port = -1;
  int dst_port = -1;
  int tcp_flags = -1;
  int icmp = -1;  // type * 256 + code
  int vlan = -1;  // outer
  int mpls = 0;   // labels read
  int fragment_offset = 0;
};

struct Case {
  const char* name;
  HeaderProtocol protocol;
  std::string bytes;
  Expect expect;
};

TEST(PacketHeader, FillsWhatTheBytesHold) {
  // The IPv4 header here has no options and takes 20 bytes, which the cut cases below rely on when
  // they write lengths such as 20 + 10.
  const std::string tcp4 = Frame::ipv4(6) + Frame::tcp(0x12);
  const std::string icmp6 = Frame::ipv6(58) + std::string("\x80\x00\x00\x00", 4);
  // The cut lengths fall just where a check in the parser must stop. With 20 + 10 bytes the ports
  // are read, but only 6 of the 10 bytes up to and including the TCP flags remain. With 20 + 3 the
  // four port bytes are incomplete, so neither port is reported, while the protocol from the IP
  // header still is.
  const std::vector<Case> cases = {
      {"Ethernet, IPv4, TCP",
       HeaderProtocol::kEthernet,
       Frame::ethernet(0x0800) + tcp4,
       {4, 6, 1234, 80, 0x12}},
      {"802.1Q tag",
       HeaderProtocol::kEthernet,
       Frame::ethernet(0x0800, {100}) + tcp4,
       {4, 6, 1234, 80, 0x12, -1, 100}},
      {"802.1ad outer tag and 802.1Q inner",
       HeaderProtocol::kEthernet,
       std::string(Frame::ethernet(0x88A8).substr(0, 14)) + be16(300) + be16(0x8100) + be16(7) +
           be16(0x0800) + tcp4,
       {4, 6, 1234, 80, 0x12, -1, 300}},
      {"IPv4 without a link header (protocol 11)",
       HeaderProtocol::kIpv4,
       tcp4,
       {4, 6, 1234, 80, 0x12}},
      {"IPv4 options are skipped",
       HeaderProtocol::kIpv4,
       Frame::ipv4(17, 0, 8) + Frame::udp(),
       {4, 17, 5353, 53}},
      {"later IPv4 fragment: no ports",
       HeaderProtocol::kIpv4,
       Frame::ipv4(17, 185) + Frame::udp(),
       {4, 17, -1, -1, -1, -1, -1, 0, 185}},
      {"first IPv4 fragment keeps its ports",
       HeaderProtocol::kIpv4,
       Frame::ipv4(17, 0x2000) + Frame::udp(),
       {4, 17, 5353, 53}},
      {"ICMP",
       HeaderProtocol::kIpv4,
       Frame::ipv4(1) + std::string("\x03\x04\0\0", 4),
       {4, 1, -1, -1, -1, 3 * 256 + 4}},
      {"IPv6 without a link header (protocol 12), ICMPv6",
       HeaderProtocol::kIpv6,
       icmp6,
       {6, 58, -1, -1, -1, 128 * 256}},
      {"IPv6 hop-by-hop, routing and destination options before UDP",
       HeaderProtocol::kIpv6,
       Frame::ipv6(0) + extension(43, 8) + extension(60, 24) + extension(17, 8) + Frame::udp(),
       {6, 17, 5353, 53}},
      {"IPv6 first fragment",
       HeaderProtocol::kIpv6,
       Frame::ipv6(44) + fragment_header(6, 0) + Frame::tcp(0x02),
       {6, 6, 1234, 80, 0x02}},
      {"IPv6 later fragment: protocol, no ports",
       HeaderProtocol::kIpv6,
       Frame::ipv6(44) + fragment_header(6, 100) + Frame::tcp(0x02),
       {6, 6, -1, -1, -1, -1, -1, 0, 100}},
      {"MPLS stack of two over IPv4",
       HeaderProtocol::kEthernet,
       Frame::ethernet(0x8847) + mpls_entry(1000, false) + mpls_entry(2000, true) + tcp4,
       {4, 6, 1234, 80, 0x12, -1, -1, 2}},
      {"a stack of twelve keeps ten",
       HeaderProtocol::kMpls,
       [] {
         std::string s;
         // Eleven entries without the bottom bit and one with it make twelve. The parser stores
         // the first ten but must go on reading to the bottom entry, or it would not find the IPv6
         // header behind the stack.
         for (int i = 0; i < 11; ++i) s += mpls_entry(16 + i, false);
         return s + mpls_entry(99, true) + Frame::ipv6(59);
       }(),
       {6, 59, -1, -1, -1, -1, -1, 10}},
      // Cut headers: what came before the cut, nothing after it.
      {"cut inside TCP before the flags",
       HeaderProtocol::kIpv4,
       tcp4.substr(0, 20 + 10),
       {4, 6, 1234, 80}},
      {"cut inside the ports", HeaderProtocol::kIpv4, tcp4.substr(0, 20 + 3), {4, 6}},
      {"cut inside the IPv4 options",
       HeaderProtocol::kIpv4,
       (Frame::ipv4(17, 0, 8) + Frame::udp()).substr(0, 24),
       {4, 17}},
      {"cut inside an IPv6 extension header",
       HeaderProtocol::kIpv6,
       (Frame::ipv6(0) + extension(17, 16) + Frame::udp()).substr(0, 50),
       {6}},
      {"cut inside the IPv4 header",
       HeaderProtocol::kEthernet,
       (Frame::ethernet(0x0800) + tcp4).substr(0, 14 + 19),
       {0}},
      {"cut inside the VLAN tag",
       HeaderProtocol::kEthernet,
       Frame::ethernet(0x0800, {5}).substr(0, 15),
       {0}},
      {"empty", HeaderProtocol::kEthernet, "", {0}},
      {"not IP", HeaderProtocol::kEthernet, Frame::ethernet(0x0806) + std::string(28, '\1'), {0}},
      {"IPv4 header length under 20",
       HeaderProtocol::kIpv4,
       [&] {
         std::string s = tcp4;
         // Version 4 with a header length of 4 words, or 16 bytes: below the 20-byte minimum, so
         // the parser returns before it sets any field.
         s[0] = 0x44;
         return s;
       }(),
       {0}},
      {"another header protocol", static_cast<HeaderProtocol>(7), tcp4, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PacketHeader h = parse_packet_header(c.protocol, c.bytes);
    const Expect& e = c.expect;
    EXPECT_EQ(h.ip_version, e.ip_version);
    // The conditional promotes the 8-bit value to int, so -1 cannot collide with a real protocol
    // number, and protocol 0 would still differ from none.
    EXPECT_EQ(h.has_protocol ? h.protocol : -1, e.protocol);
    EXPECT_EQ(h.has_ports ? h.src_port : -1, e.src_port);
    EXPECT_EQ(h.has_ports ? h.dst_port : -1, e.dst_port);
    EXPECT_EQ(h.has_tcp_flags ? h.tcp_flags : -1, e.tcp_flags);
    EXPECT_EQ(h.has_icmp ? h.icmp_type * 256 + h.icmp_code : -1, e.icmp);
    // The tag count serves as the presence flag here, so a tag with VLAN ID 0 is not mistaken for
    // no tag.
    EXPECT_EQ(h.vlan_tags ? h.outer_vlan : -1, e.vlan);
    EXPECT_EQ(h.mpls_labels, e.mpls);
    EXPECT_EQ(h.fragment_offset, e.fragment_offset);
  }
}

// The IPv4 packet ends after its network header and the MPLS bytes after one entry, so this also
// shows that earlier fields survive when the next layer is missing.
TEST(PacketHeader, ReadsTheNetworkFields) {
  const PacketHeader v4 =
      parse_packet_header(HeaderProtocol::kEthernet, Frame::ethernet(0x0800, {100, 7}) +
                                                         Frame::ipv4(6, 0, 0, 0xb8, 63, 0xbeef));
  EXPECT_TRUE(v4.has_macs);
  EXPECT_EQ(v4.src_mac[5], 1);
  EXPECT_EQ(v4.dst_mac[5], 2);
  EXPECT_EQ(v4.vlan_tags, 2);
  EXPECT_EQ(v4.inner_vlan, 7);
  EXPECT_EQ(v4.tos, 0xb8);
  EXPECT_EQ(v4.ttl, 63);
  EXPECT_EQ(v4.ident, 0xbeef);
  // An IPv4 address takes the first 4 of the 16 address bytes, so its last byte is at index 3; for
  // IPv6 it is at index 15.
  EXPECT_EQ(v4.src[3], 1);
  EXPECT_EQ(v4.dst[3], 2);

  const PacketHeader v6 = parse_packet_header(HeaderProtocol::kIpv6, Frame::ipv6(59));
  // The traffic class straddles the first two bytes of the header. A first word of 0x6B812345
  // shifted right by 20 gives 0x6B8, and the cast to 8 bits drops the version, leaving 0xB8.
  EXPECT_EQ(v6.tos, 0xb8);
  EXPECT_EQ(v6.flow_label, 0x12345u);
  EXPECT_EQ(v6.ttl, 60);
  EXPECT_EQ(v6.src[0], 0x20);
  EXPECT_EQ(v6.dst[15], 2);

  const std::string label = mpls_entry(0xABCDE, true);
  const PacketHeader m = parse_packet_header(HeaderProtocol::kMpls, label);
  ASSERT_EQ(m.mpls_labels, 1);
  EXPECT_EQ(m.mpls[0], 0xABCDEu << 4 | 1);  // label, traffic class 0, bottom of stack
}

}  // namespace
}  // namespace decoder
