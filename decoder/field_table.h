// The NetFlow fields a flow record can carry: each field's type number, its name, the form its
// value takes, and where the fixed version 1 and version 5 records carry it. The order is the
// order of the field columns of the flow store's detail table. The decoder (names, value forms,
// v1/v5 layouts) and the store (columns, statements) know fields only from here: adding a field
// is one line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace decoder {

// How a field's bytes become a value.
enum class ValueForm : std::uint8_t {
  kUnsigned,  // 1 to 8 bytes, big-endian
  kIpv4,      // 4 bytes -> dotted text
  kIpv6,      // 16 bytes -> RFC 5952 text
  kMac,       // 6 bytes -> aa:bb:cc:dd:ee:ff
  kName,      // text up to the first NUL, invalid UTF-8 replaced
  kWide,      // unsigned of up to 18 bytes
  kBytes,     // as it came
};

// Where a fixed 48-byte v1 or v5 record carries a field: byte offset and length (0: not there).
struct RecordSlot {
  std::uint8_t offset = 0;
  std::uint8_t length = 0;
};

struct FieldInfo {
  std::uint16_t type;
  std::string_view name;
  ValueForm form = ValueForm::kUnsigned;
  RecordSlot v1{};
  RecordSlot v5{};
};

// Index in this table = column position in netflow_detail minus 3.
// {type, name, value form, v1 slot, v5 slot}
inline constexpr auto kFieldTable = std::to_array<FieldInfo>({
    {0, "UNKNOWN_FIELD_TYPE"},
    {1, "IN_BYTES", ValueForm::kUnsigned, {20, 4}, {20, 4}},
    {2, "IN_PKTS", ValueForm::kUnsigned, {16, 4}, {16, 4}},
    {3, "FLOWS"},
    {4, "PROTOCOL", ValueForm::kUnsigned, {38, 1}, {38, 1}},
    {5, "SRC_TOS", ValueForm::kUnsigned, {39, 1}, {39, 1}},
    {6, "TCP_FLAGS", ValueForm::kUnsigned, {40, 1}, {37, 1}},
    {7, "L4_SRC_PORT", ValueForm::kUnsigned, {32, 2}, {32, 2}},
    {8, "IPV4_SRC_ADDR", ValueForm::kIpv4, {0, 4}, {0, 4}},
    {9, "SRC_MASK", ValueForm::kUnsigned, {}, {44, 1}},
    {10, "INPUT_SNMP", ValueForm::kUnsigned, {12, 2}, {12, 2}},
    {11, "L4_DST_PORT", ValueForm::kUnsigned, {34, 2}, {34, 2}},
    {12, "IPV4_DST_ADDR", ValueForm::kIpv4, {4, 4}, {4, 4}},
    {13, "DST_MASK", ValueForm::kUnsigned, {}, {45, 1}},
    {14, "OUTPUT_SNMP", ValueForm::kUnsigned, {14, 2}, {14, 2}},
    {15, "IPV4_NEXT_HOP", ValueForm::kIpv4, {8, 4}, {8, 4}},
    {16, "SRC_AS", ValueForm::kUnsigned, {}, {40, 2}},
    {17, "DST_AS", ValueForm::kUnsigned, {}, {42, 2}},
    {18, "BGP_IPV4_NEXT_HOP", ValueForm::kIpv4},
    {19, "MUL_DST_PKTS"},
    {20, "MUL_DST_BYTES"},
    {21, "LAST_SWITCHED", ValueForm::kUnsigned, {28, 4}, {28, 4}},
    {22, "FIRST_SWITCHED", ValueForm::kUnsigned, {24, 4}, {24, 4}},
    {23, "OUT_BYTES"},
    {24, "OUT_PKTS"},
    {25, "MIN_PKT_LNGTH"},
    {26, "MAX_PKT_LNGTH"},
    {27, "IPV6_SRC_ADDR", ValueForm::kIpv6},
    {28, "IPV6_DST_ADDR", ValueForm::kIpv6},
    {29, "IPV6_SRC_MASK"},
    {30, "IPV6_DST_MASK"},
    {31, "IPV6_FLOW_LABEL"},
    {32, "ICMP_TYPE"},
    {33, "MUL_IGMP_TYPE"},
    {34, "SAMPLING_INTERVAL"},
    {35, "SAMPLING_ALGORITHM"},
    {36, "FLOW_ACTIVE_TIMEOUT"},
    {37, "FLOW_INACTIVE_TIMEOUT"},
    {38, "ENGINE_TYPE"},
    {39, "ENGINE_ID"},
    {40, "TOTAL_BYTES_EXP"},
    {41, "TOTAL_PKTS_EXP"},
    {42, "TOTAL_FLOWS_EXP"},
    {44, "IPV4_SRC_PREFIX", ValueForm::kIpv4},
    {45, "IPV4_DST_PREFIX", ValueForm::kIpv4},
    {46, "MPLS_TOP_LABEL_TYPE"},
    {47, "MPLS_TOP_LABEL_IP_ADDR", ValueForm::kIpv4},
    {48, "FLOW_SAMPLER_ID"},
    {49, "FLOW_SAMPLER_MODE"},
    {50, "NTERVAL"},
    {52, "MIN_TTL"},
    {53, "MAX_TTL"},
    {54, "IPV4_IDENT"},
    {55, "DST_TOS"},
    {56, "IN_SRC_MAC", ValueForm::kMac},
    {57, "OUT_DST_MAC", ValueForm::kMac},
    {58, "SRC_VLAN"},
    {59, "DST_VLAN"},
    {60, "IP_PROTOCOL_VERSION"},
    {61, "DIRECTION"},
    {62, "IPV6_NEXT_HOP", ValueForm::kIpv6},
    {63, "BPG_IPV6_NEXT_HOP", ValueForm::kIpv6},
    {64, "IPV6_OPTION_HEADERS"},
    {70, "MPLS_LABEL_1"},
    {71, "MPLS_LABEL_2"},
    {72, "MPLS_LABEL_3"},
    {73, "MPLS_LABEL_4"},
    {74, "MPLS_LABEL_5"},
    {75, "MPLS_LABEL_6"},
    {76, "MPLS_LABEL_7"},
    {77, "MPLS_LABEL_8"},
    {78, "MPLS_LABEL_9"},
    {79, "MPLS_LABEL_10"},
    {80, "IN_DST_MAC", ValueForm::kMac},
    {81, "OUT_SRC_MAC", ValueForm::kMac},
    {82, "IF_NAME", ValueForm::kName},
    {83, "IF_DESC", ValueForm::kName},
    {84, "SAMPLER_NAME", ValueForm::kName},
    {85, "IN_PERMANENT_BYTES"},
    {86, "IN_PERMANENT_PKTS"},
    {88, "FRAGMENT_OFFSET"},
    {89, "FORWARDING_STATUS"},
    {90, "MPLS_PAL_RD"},
    {91, "MPLS_PREFIX_LEN"},
    {92, "SRC_TRAFFIC_INDEX"},
    {93, "DST_TRAFFIC_INDEX"},
    {94, "APPLICATION_DESCRIPTION", ValueForm::kName},
    {95, "APPLICATION_TAG", ValueForm::kBytes},
    {96, "APPLICATION_NAME", ValueForm::kName},
    {98, "postipDiffServCodePoint"},
    {99, "replication_factor"},
    {100, "DEPRECATED"},
    {102, "layer2packetSectionOffset"},
    {103, "layer2packetSectionSize"},
    {104, "layer2packetSectionData"},
    {148, "NF_F_CONN_ID"},
    {176, "NF_F_ICMP_TYPE"},
    {177, "NF_F_ICMP_CODE"},
    {178, "NF_F_ICMP_TYPE_IPV6"},
    {179, "NF_F_ICMP_CODE_IPV6"},
    {225, "NF_F_XLATE_SRC_ADDR_IPV4", ValueForm::kIpv4},
    {226, "NF_F_XLATE_DST_ADDR_IPV4", ValueForm::kIpv4},
    {227, "NF_F_XLATE_SRC_PORT"},
    {228, "NF_F_XLATE_DST_PORT"},
    {281, "NF_F_XLATE_SRC_ADDR_IPV6", ValueForm::kWide},
    {282, "NF_F_XLATE_DST_ADDR_IPV6", ValueForm::kWide},
    {233, "NF_F_FW_EVENT"},
    {33002, "NF_F_FW_EXT_EVENT"},
    {323, "NF_F_EVENT_TIME_MSEC"},
    {152, "NF_F_FLOW_CREATE_TIME_MSEC"},
    {231, "NF_F_FWD_FLOW_DELTA_BYTES"},
    {232, "NF_F_REV_FLOW_DELTA_BYTES"},
    {33000, "NF_F_INGRESS_ACL_ID", ValueForm::kWide},
    {33001, "NF_F_EGRESS_ACL_ID", ValueForm::kWide},
    {40000, "NF_F_USERNAME", ValueForm::kName},
    {346, "PANOS_privateEnterpriseNumber"},
    {56701, "PANOS_APPID", ValueForm::kName},
    {56702, "PANOS_USERID", ValueForm::kName},
});

using Column = std::uint8_t;

// The column of a NetFlow field type, or nullopt when the type has no column.
std::optional<Column> column_of_type(std::uint16_t type);

// The column of a field name (exact spelling), or nullopt.
constexpr std::optional<Column> column_of_name(std::string_view name) {
  for (std::size_t c = 0; c < kFieldTable.size(); ++c) {
    if (kFieldTable[c].name == name) return static_cast<Column>(c);
  }
  return std::nullopt;
}

// The column of a name known when compiling: a name not in the table does not compile.
consteval Column column_named(std::string_view name) { return column_of_name(name).value(); }

inline std::string_view column_name(Column column) { return kFieldTable[column].name; }

// The type number of a field name known when compiling.
consteval std::uint16_t type_named(std::string_view name) {
  return kFieldTable[column_named(name)].type;
}

}  // namespace decoder
