// The columns a parsed packet header fills (decoder/packet_header.h): MACs, addresses, protocol,
// TOS, TTL, IPv4 ident, fragment offset, IPv6 flow label, ports, TCP flags, ICMP type and code,
// MPLS labels. Shared by sFlow's raw packet header records and PSAMP's header sections.
#pragma once

#include "decoder/flow_record.h"
#include "decoder/packet_header.h"

namespace decoder {

enum class HeaderColumns {
  kSet,       // every column the header holds is set, replacing what the record had
  kIfAbsent,  // only the columns the record lacks (PSAMP: the exporter's own fields win)
};

void add_header_columns(FlowRecord& record, const PacketHeader& header, HeaderColumns how);

// PSAMP (RFC 5476): the IANA elements that carry a packet's first bytes.
inline constexpr std::uint16_t kIpHeaderPacketSection = 313;
inline constexpr std::uint16_t kDataLinkFrameSection = 315;

// An IPFIX record's header section (element 313 or 315) parsed into the columns the record
// lacks, SRC_VLAN from the outer tag among them.
void add_section_columns(FlowRecord& record, std::uint16_t element, std::string_view section);

}  // namespace decoder
