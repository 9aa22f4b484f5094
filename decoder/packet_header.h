// What the first bytes of a sampled packet say: link, MPLS, network and transport headers, as
// far as the bytes go. Pure, shared by every decoder that carries sampled headers (sFlow's raw
// packet header record, PSAMP's header sections).
//
//   PacketHeader h = parse_packet_header(HeaderProtocol::kEthernet, bytes);
//   if (h.ip_version == 4 && h.has_ports) use(h.src_port, h.dst_port);
//
// A header cut anywhere (agents send the first 128 bytes or fewer) gives every field that the
// bytes before the cut hold, and no guess for the others.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace decoder {

// What the bytes begin with: sFlow's header protocol numbers.
enum class HeaderProtocol : std::uint32_t {
  kEthernet = 1,
  kIpv4 = 11,
  kIpv6 = 12,
  kMpls = 13,
};

struct PacketHeader {
  static constexpr std::size_t kMaxMplsLabels = 10;

  // Ethernet
  bool has_macs = false;
  std::array<std::uint8_t, 6> dst_mac{};
  std::array<std::uint8_t, 6> src_mac{};
  std::uint8_t vlan_tags = 0;  // 802.1Q / 802.1ad tags read
  std::uint16_t outer_vlan = 0;
  std::uint16_t inner_vlan = 0;  // the second tag's, when there are two
  bool has_ethertype = false;
  std::uint16_t ethertype = 0;  // after the tags

  // MPLS: each entry as its top 24 bits (label << 4 | traffic class << 1 | bottom of stack), the
  // form of NetFlow's MPLS_LABEL_N fields.
  std::uint8_t mpls_labels = 0;
  std::array<std::uint32_t, kMaxMplsLabels> mpls{};

  // IP: ip_version is 0 when no IP header was found, or it was cut before its addresses.
  int ip_version = 0;
  std::array<std::uint8_t, 16> src{};  // the first 4 bytes for IPv4
  std::array<std::uint8_t, 16> dst{};
  std::uint8_t tos = 0;               // IPv4 TOS, IPv6 traffic class
  std::uint8_t ttl = 0;               // or hop limit
  std::uint16_t ip_total_length = 0;  // IPv4 total length, IPv6 payload length + 40
  std::uint16_t ident = 0;            // IPv4
  std::uint32_t flow_label = 0;       // IPv6
  std::uint16_t fragment_offset = 0;  // in units of 8 bytes, as in the header
  bool more_fragments = false;
  // The upper-layer protocol, past IPv6 extension headers; unknown when the bytes end inside
  // them.
  bool has_protocol = false;
  std::uint8_t protocol = 0;

  // Transport: only in a first fragment (offset 0).
  bool has_ports = false;
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  bool has_tcp_flags = false;
  std::uint8_t tcp_flags = 0;
  bool has_icmp = false;
  std::uint8_t icmp_type = 0;
  std::uint8_t icmp_code = 0;
};

// Parses `bytes` as a header of `protocol`. A protocol other than those above gives an empty
// header.
PacketHeader parse_packet_header(HeaderProtocol protocol, std::string_view bytes);

}  // namespace decoder
