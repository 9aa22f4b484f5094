/*
 * Turns a parsed packet header into columns of a flow record. For a raw header section,
 * add_section_columns chooses the protocol to parse it as, and add_header_columns then writes the
 * column groups that the header's flags, label count and IP version show to be there. Those writes
 * go through Columns, which decides whether a value already in the record is replaced or kept.
 */
#include "decoder/header_columns.h"

#include "decoder/value_forms.h"

namespace decoder {
namespace {

class Columns {
 public:
  Columns(FlowRecord& record, HeaderColumns how) : record_(record), how_(how) {}
  void set(Column column, FieldValue value) {
    // Presence alone counts: a field the exporter sent as 0 stays 0.
    if (how_ == HeaderColumns::kIfAbsent && record_.find(column) != nullptr) return;
    record_.set(column, std::move(value));
  }
  void number(Column column, std::uint64_t v) { set(column, v); }

 private:
  FlowRecord& record_;
  HeaderColumns how_;
};

// The view points into the array, so it must not outlive the header; `n` must not exceed N.
template <std::size_t N>
std::string_view view(const std::array<std::uint8_t, N>& a, std::size_t n = N) {
  return {reinterpret_cast<const char*>(a.data()), n};
}

}  // namespace

void add_header_columns(FlowRecord& record, const PacketHeader& h, HeaderColumns how) {
  Columns c(record, how);
  if (h.has_macs) {
    c.set(column_named("IN_SRC_MAC"), make_value(ValueForm::kMac, view(h.src_mac)));
    c.set(column_named("IN_DST_MAC"), make_value(ValueForm::kMac, view(h.dst_mac)));
  }
  // Adds the index to the first label's column, so the label columns must be consecutive in the
  // field table.
  for (std::size_t i = 0; i < h.mpls_labels; ++i)
    c.number(static_cast<Column>(column_named("MPLS_LABEL_1") + i), h.mpls[i]);
  if (h.ip_version == 4) {
    c.number(column_named("IP_PROTOCOL_VERSION"), 4);
    // An IPv4 address takes only the first 4 bytes of the array that IPv6 uses whole.
    c.set(column_named("IPV4_SRC_ADDR"), make_value(ValueForm::kIpv4, view(h.src, 4)));
    c.set(column_named("IPV4_DST_ADDR"), make_value(ValueForm::kIpv4, view(h.dst, 4)));
    c.number(column_named("IPV4_IDENT"), h.ident);
  }
  if (h.ip_version == 6) {
    c.number(column_named("IP_PROTOCOL_VERSION"), 6);
    c.set(column_named("IPV6_SRC_ADDR"), make_value(ValueForm::kIpv6, view(h.src)));
    c.set(column_named("IPV6_DST_ADDR"), make_value(ValueForm::kIpv6, view(h.dst)));
    c.number(column_named("IPV6_FLOW_LABEL"), h.flow_label);
  }
  if (h.ip_version != 0) {
    c.number(column_named("SRC_TOS"), h.tos);
    // One packet has one TTL, so it is both the minimum and the maximum.
    c.number(column_named("MIN_TTL"), h.ttl);
    c.number(column_named("MAX_TTL"), h.ttl);
    c.number(column_named("FRAGMENT_OFFSET"), h.fragment_offset);
  }
  if (h.has_protocol) c.number(column_named("PROTOCOL"), h.protocol);
  if (h.has_ports) {
    c.number(column_named("L4_SRC_PORT"), h.src_port);
    c.number(column_named("L4_DST_PORT"), h.dst_port);
  }
  if (h.has_tcp_flags) c.number(column_named("TCP_FLAGS"), h.tcp_flags);
  // Type in the high byte, code in the low one: type 3, code 1 gives 769.
  if (h.has_icmp)
    c.number(column_named("ICMP_TYPE"), std::uint64_t{h.icmp_type} * 256 + h.icmp_code);
}

void add_section_columns(FlowRecord& record, std::uint16_t element, std::string_view section) {
  HeaderProtocol protocol = HeaderProtocol::kEthernet;
  if (element == kIpHeaderPacketSection) {
    // The section starts at the IP header, of either version: its first nibble tells.
    if (section.empty()) return;
    // A first byte of 0x60 gives 6; any nibble but 6, such as the 4 of 0x45, is parsed as IPv4.
    protocol = static_cast<std::uint8_t>(section[0]) >> 4 == 6 ? HeaderProtocol::kIpv6
                                                               : HeaderProtocol::kIpv4;
  }
  const PacketHeader h = parse_packet_header(protocol, section);
  add_header_columns(record, h, HeaderColumns::kIfAbsent);
  // FlowRecord::set replaces, so the exporter's own SRC_VLAN is kept by this check.
  if (h.vlan_tags > 0 && record.find(column_named("SRC_VLAN")) == nullptr)
    record.set(column_named("SRC_VLAN"), std::uint64_t{h.outer_vlan});
}

}  // namespace decoder
