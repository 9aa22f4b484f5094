// The NetFlow field names that a flow record can carry, with their field type numbers, in the
// order of the field columns of the flow store's detail table. The decoder names fields only from
// here and the store builds its column list only from here.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace decoder {

struct FieldName {
  std::uint16_t type;
  std::string_view name;
};

// Index in this table = column position in netflow_detail minus 3.
inline constexpr std::array<FieldName, 118> kFieldTable = {{
    {0, "UNKNOWN_FIELD_TYPE"},
    {1, "IN_BYTES"},
    {2, "IN_PKTS"},
    {3, "FLOWS"},
    {4, "PROTOCOL"},
    {5, "SRC_TOS"},
    {6, "TCP_FLAGS"},
    {7, "L4_SRC_PORT"},
    {8, "IPV4_SRC_ADDR"},
    {9, "SRC_MASK"},
    {10, "INPUT_SNMP"},
    {11, "L4_DST_PORT"},
    {12, "IPV4_DST_ADDR"},
    {13, "DST_MASK"},
    {14, "OUTPUT_SNMP"},
    {15, "IPV4_NEXT_HOP"},
    {16, "SRC_AS"},
    {17, "DST_AS"},
    {18, "BGP_IPV4_NEXT_HOP"},
    {19, "MUL_DST_PKTS"},
    {20, "MUL_DST_BYTES"},
    {21, "LAST_SWITCHED"},
    {22, "FIRST_SWITCHED"},
    {23, "OUT_BYTES"},
    {24, "OUT_PKTS"},
    {25, "MIN_PKT_LNGTH"},
    {26, "MAX_PKT_LNGTH"},
    {27, "IPV6_SRC_ADDR"},
    {28, "IPV6_DST_ADDR"},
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
    {44, "IPV4_SRC_PREFIX"},
    {45, "IPV4_DST_PREFIX"},
    {46, "MPLS_TOP_LABEL_TYPE"},
    {47, "MPLS_TOP_LABEL_IP_ADDR"},
    {48, "FLOW_SAMPLER_ID"},
    {49, "FLOW_SAMPLER_MODE"},
    {50, "NTERVAL"},
    {52, "MIN_TTL"},
    {53, "MAX_TTL"},
    {54, "IPV4_IDENT"},
    {55, "DST_TOS"},
    {56, "IN_SRC_MAC"},
    {57, "OUT_DST_MAC"},
    {58, "SRC_VLAN"},
    {59, "DST_VLAN"},
    {60, "IP_PROTOCOL_VERSION"},
    {61, "DIRECTION"},
    {62, "IPV6_NEXT_HOP"},
    {63, "BPG_IPV6_NEXT_HOP"},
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
    {80, "IN_DST_MAC"},
    {81, "OUT_SRC_MAC"},
    {82, "IF_NAME"},
    {83, "IF_DESC"},
    {84, "SAMPLER_NAME"},
    {85, "IN_PERMANENT_BYTES"},
    {86, "IN_PERMANENT_PKTS"},
    {88, "FRAGMENT_OFFSET"},
    {89, "FORWARDING_STATUS"},
    {90, "MPLS_PAL_RD"},
    {91, "MPLS_PREFIX_LEN"},
    {92, "SRC_TRAFFIC_INDEX"},
    {93, "DST_TRAFFIC_INDEX"},
    {94, "APPLICATION_DESCRIPTION"},
    {95, "APPLICATION_TAG"},
    {96, "APPLICATION_NAME"},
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
    {225, "NF_F_XLATE_SRC_ADDR_IPV4"},
    {226, "NF_F_XLATE_DST_ADDR_IPV4"},
    {227, "NF_F_XLATE_SRC_PORT"},
    {228, "NF_F_XLATE_DST_PORT"},
    {281, "NF_F_XLATE_SRC_ADDR_IPV6"},
    {282, "NF_F_XLATE_DST_ADDR_IPV6"},
    {233, "NF_F_FW_EVENT"},
    {33002, "NF_F_FW_EXT_EVENT"},
    {323, "NF_F_EVENT_TIME_MSEC"},
    {152, "NF_F_FLOW_CREATE_TIME_MSEC"},
    {231, "NF_F_FWD_FLOW_DELTA_BYTES"},
    {232, "NF_F_REV_FLOW_DELTA_BYTES"},
    {33000, "NF_F_INGRESS_ACL_ID"},
    {33001, "NF_F_EGRESS_ACL_ID"},
    {40000, "NF_F_USERNAME"},
    {346, "PANOS_privateEnterpriseNumber"},
    {56701, "PANOS_APPID"},
    {56702, "PANOS_USERID"},
}};

using Column = std::uint8_t;

// The column of a NetFlow field type, or nullopt when the type has no column.
std::optional<Column> column_of_type(std::uint16_t type);

// The column of a field name (exact spelling), or nullopt.
std::optional<Column> column_of_name(std::string_view name);

inline std::string_view column_name(Column column) { return kFieldTable[column].name; }

}  // namespace decoder
