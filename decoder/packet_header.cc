#include "decoder/packet_header.h"

#include <algorithm>

#include "decoder/byte_reader.h"

namespace decoder {
namespace {

constexpr std::uint16_t kEtherIpv4 = 0x0800;
constexpr std::uint16_t kEtherIpv6 = 0x86DD;
constexpr std::uint16_t kEtherMplsUnicast = 0x8847;
constexpr std::uint16_t kEtherMplsMulticast = 0x8848;
// 802.1Q, 802.1ad, and the 0x9100 that switches used for stacked tags before 802.1ad.
constexpr std::uint16_t kEtherVlanTags[] = {0x8100, 0x88A8, 0x9100};

constexpr std::uint8_t kProtoIcmp = 1;
constexpr std::uint8_t kProtoTcp = 6;
constexpr std::uint8_t kProtoUdp = 17;
constexpr std::uint8_t kProtoIcmpv6 = 58;

// IPv6 extension headers (RFC 8200 section 4), and AH (RFC 4302), whose length counts 4-byte
// words.
constexpr std::uint8_t kHopByHop = 0;
constexpr std::uint8_t kRouting = 43;
constexpr std::uint8_t kFragment = 44;
constexpr std::uint8_t kAuthentication = 51;
constexpr std::uint8_t kDestinationOptions = 60;
constexpr std::uint8_t kMobility = 135;

// More tags than any real frame carries: a frame of nothing but tags ends here.
constexpr int kMaxVlanTags = 8;
// Extension headers followed; a packet of nothing but such headers ends here.
constexpr int kMaxExtensionHeaders = 16;

void transport(ByteReader r, PacketHeader& h) {
  switch (h.protocol) {
    case kProtoTcp:
    case kProtoUdp:
      if (!r.has(4)) return;
      h.has_ports = true;
      h.src_port = r.u16();
      h.dst_port = r.u16();
      if (h.protocol != kProtoTcp || !r.has(10)) return;
      r.skip(9);  // sequence and acknowledgement numbers, data offset
      h.has_tcp_flags = true;
      h.tcp_flags = r.u8();
      return;
    case kProtoIcmp:
    case kProtoIcmpv6:
      if (!r.has(2)) return;
      h.has_icmp = true;
      h.icmp_type = r.u8();
      h.icmp_code = r.u8();
      return;
    default:
      return;
  }
}

void ipv4(ByteReader r, PacketHeader& h) {
  if (!r.has(20)) return;
  const std::uint8_t version_ihl = r.u8();
  if (version_ihl >> 4 != 4) return;
  const std::size_t header_length = std::size_t{version_ihl & 0x0Fu} * 4;
  if (header_length < 20) return;
  h.tos = r.u8();
  h.ip_total_length = r.u16();
  h.ident = r.u16();
  const std::uint16_t fragment = r.u16();
  h.more_fragments = (fragment & 0x2000) != 0;
  h.fragment_offset = fragment & 0x1FFF;
  h.ttl = r.u8();
  h.protocol = r.u8();
  h.has_protocol = true;
  r.skip(2);  // checksum
  const std::string_view src = r.bytes(4);
  const std::string_view dst = r.bytes(4);
  std::copy(src.begin(), src.end(), h.src.begin());
  std::copy(dst.begin(), dst.end(), h.dst.begin());
  h.ip_version = 4;
  if (h.fragment_offset != 0) return;      // no transport header in a later fragment
  if (!r.has(header_length - 20)) return;  // cut inside the options
  r.skip(header_length - 20);
  transport(r, h);
}

// Follows the extension headers from `next`; true when the upper-layer header starts at `r`
// (h.protocol set), false when the bytes end first or a later fragment holds no transport
// header.
bool ipv6_extensions(ByteReader& r, std::uint8_t next, PacketHeader& h) {
  for (int i = 0; i < kMaxExtensionHeaders; ++i) {
    std::size_t length = 0;
    switch (next) {
      case kHopByHop:
      case kRouting:
      case kDestinationOptions:
      case kMobility:
        if (!r.has(2)) return false;
        length = (std::size_t{static_cast<std::uint8_t>(r.rest()[1])} + 1) * 8;
        break;
      case kAuthentication:
        if (!r.has(2)) return false;
        length = (std::size_t{static_cast<std::uint8_t>(r.rest()[1])} + 2) * 4;
        break;
      case kFragment: {
        if (!r.has(8)) return false;
        ByteReader f(r.rest());
        const std::uint8_t after = f.u8();
        f.skip(1);
        const std::uint16_t offset_flags = f.u16();
        h.fragment_offset = offset_flags >> 3;
        h.more_fragments = (offset_flags & 1) != 0;
        f.skip(4);  // identification
        r.skip(8);
        if (h.fragment_offset != 0) {
          h.protocol = after;  // what the fragments carry, though not its header
          h.has_protocol = true;
          return false;
        }
        next = after;
        continue;
      }
      default:
        h.protocol = next;
        h.has_protocol = true;
        return true;
    }
    if (!r.has(length)) return false;
    next = static_cast<std::uint8_t>(r.rest()[0]);
    r.skip(length);
  }
  return false;
}

void ipv6(ByteReader r, PacketHeader& h) {
  if (!r.has(40)) return;
  const std::uint32_t first = r.u32();
  if (first >> 28 != 6) return;
  h.tos = static_cast<std::uint8_t>(first >> 20);
  h.flow_label = first & 0xFFFFF;
  h.ip_total_length = static_cast<std::uint16_t>(r.u16() + 40);
  const std::uint8_t next = r.u8();
  h.ttl = r.u8();
  const std::string_view src = r.bytes(16);
  const std::string_view dst = r.bytes(16);
  std::copy(src.begin(), src.end(), h.src.begin());
  std::copy(dst.begin(), dst.end(), h.dst.begin());
  h.ip_version = 6;
  if (ipv6_extensions(r, next, h)) transport(r, h);
}

// The IP header after an MPLS stack names no type: its first nibble tells.
void ip_by_version(ByteReader r, PacketHeader& h) {
  if (!r.has(1)) return;
  const int version = static_cast<std::uint8_t>(r.rest()[0]) >> 4;
  if (version == 4) ipv4(r, h);
  if (version == 6) ipv6(r, h);
}

void mpls(ByteReader r, PacketHeader& h) {
  while (r.has(4)) {
    const std::uint32_t entry = r.u32();
    if (h.mpls_labels < PacketHeader::kMaxMplsLabels) h.mpls[h.mpls_labels++] = entry >> 8;
    if (entry & 0x100) {  // bottom of the stack
      ip_by_version(r, h);
      return;
    }
  }
}

void by_ethertype(ByteReader r, std::uint16_t type, PacketHeader& h) {
  switch (type) {
    case kEtherIpv4:
      ipv4(r, h);
      return;
    case kEtherIpv6:
      ipv6(r, h);
      return;
    case kEtherMplsUnicast:
    case kEtherMplsMulticast:
      mpls(r, h);
      return;
    default:
      return;
  }
}

bool is_vlan_tag(std::uint16_t type) {
  return std::find(std::begin(kEtherVlanTags), std::end(kEtherVlanTags), type) !=
         std::end(kEtherVlanTags);
}

void ethernet(ByteReader r, PacketHeader& h) {
  if (!r.has(12)) return;
  const std::string_view dst = r.bytes(6);
  const std::string_view src = r.bytes(6);
  std::copy(dst.begin(), dst.end(), h.dst_mac.begin());
  std::copy(src.begin(), src.end(), h.src_mac.begin());
  h.has_macs = true;
  if (!r.has(2)) return;
  std::uint16_t type = r.u16();
  while (is_vlan_tag(type) && h.vlan_tags < kMaxVlanTags) {
    if (!r.has(4)) return;
    const std::uint16_t vid = r.u16() & 0x0FFF;
    if (h.vlan_tags == 0) h.outer_vlan = vid;
    if (h.vlan_tags == 1) h.inner_vlan = vid;
    ++h.vlan_tags;
    type = r.u16();
  }
  h.has_ethertype = true;
  h.ethertype = type;
  by_ethertype(r, type, h);
}

}  // namespace

PacketHeader parse_packet_header(HeaderProtocol protocol, std::string_view bytes) {
  PacketHeader h;
  const ByteReader r(bytes);
  switch (protocol) {
    case HeaderProtocol::kEthernet:
      ethernet(r, h);
      break;
    case HeaderProtocol::kIpv4:
      ipv4(r, h);
      break;
    case HeaderProtocol::kIpv6:
      ipv6(r, h);
      break;
    case HeaderProtocol::kMpls:
      mpls(r, h);
      break;
  }
  return h;
}

}  // namespace decoder
