#include "decoder/legacy_decoder.h"

#include <string>

#include "decoder/byte_reader.h"
#include "decoder/export_decoder.h"
#include "decoder/value_forms.h"

namespace decoder {
namespace {

constexpr std::size_t kV1HeaderLength = 16;
constexpr std::size_t kV5HeaderLength = 24;
constexpr std::size_t kRecordLength = 48;

// One field of a fixed record: its byte offset and length, and its column (by type number).
struct LegacyField {
  std::uint8_t offset;
  std::uint8_t length;
  std::uint16_t type;
};

// srcaddr, dstaddr, nexthop, input, output, dPkts, dOctets, First, Last, srcport, dstport: the
// same in both versions. Pad bytes have no entry.
constexpr LegacyField kCommon[] = {
    {0, 4, 8}, {4, 4, 12}, {8, 4, 15}, {12, 2, 10}, {14, 2, 14}, {16, 4, 2},
    {20, 4, 1}, {24, 4, 22}, {28, 4, 21}, {32, 2, 7}, {34, 2, 11},
};
// v1: pad (2), prot, tos, tcp_flags, pad and reserved (7).
constexpr LegacyField kV1Tail[] = {{38, 1, 4}, {39, 1, 5}, {40, 1, 6}};
// v5: pad (1), tcp_flags, prot, tos, src_as, dst_as, src_mask, dst_mask, pad (2).
constexpr LegacyField kV5Tail[] = {{37, 1, 6}, {38, 1, 4}, {39, 1, 5}, {40, 2, 16},
                                   {42, 2, 17}, {44, 1, 9}, {45, 1, 13}};

template <std::size_t N>
void add_fields(FlowRecord& record, std::string_view bytes, const LegacyField (&fields)[N]) {
  for (const auto& f : fields) {
    const Column column = *column_of_type(f.type);
    record.data.push_back(
        Field{column, make_value(form_of(f.type, f.length), bytes.substr(f.offset, f.length))});
  }
}

// Reads the header's count and checks that the datagram holds that many records.
int checked_count(std::string_view data, std::size_t header_length, int version) {
  if (data.size() < header_length) {
    throw MalformedPacketError("v" + std::to_string(version) + " datagram of " +
                               std::to_string(data.size()) + " bytes is shorter than its " +
                               std::to_string(header_length) + "-byte header");
  }
  ByteReader r(data);
  r.skip(2);
  const int count = r.u16();
  const std::size_t needed = header_length + count * kRecordLength;
  if (data.size() < needed) {
    throw MalformedPacketError("v" + std::to_string(version) + " header promises " +
                               std::to_string(count) + " records (" + std::to_string(needed) +
                               " bytes) but the datagram has " + std::to_string(data.size()));
  }
  return count;
}

template <std::size_t N>
ExportPacket decode_fixed(std::string_view data, int version, std::size_t header_length,
                          const LegacyField (&tail)[N], const std::vector<Field>& per_export) {
  ExportPacket packet;
  packet.header.version = version;
  packet.header.count = checked_count(data, header_length, version);
  packet.flows.resize(packet.header.count);
  for (int i = 0; i < packet.header.count; ++i) {
    const std::string_view bytes = data.substr(header_length + i * kRecordLength, kRecordLength);
    FlowRecord& record = packet.flows[i];
    record.data.reserve(std::size(kCommon) + N + per_export.size());
    add_fields(record, bytes, kCommon);
    add_fields(record, bytes, tail);
    record.data.insert(record.data.end(), per_export.begin(), per_export.end());
  }
  return packet;
}

}  // namespace

ExportPacket decode_v1(std::string_view data) {
  return decode_fixed(data, 1, kV1HeaderLength, kV1Tail, {});
}

ExportPacket decode_v5(std::string_view data) {
  std::vector<Field> header_fields;
  if (data.size() >= kV5HeaderLength) {
    // Engine and sampling come from the header, but belong to every record: without them a
    // sampled exporter's rate would be lost.
    ByteReader r(data.substr(20));
    const std::uint8_t engine_type = r.u8();
    const std::uint8_t engine_id = r.u8();
    const std::uint16_t sampling = r.u16();
    header_fields = {
        Field{*column_of_name("ENGINE_TYPE"), std::uint64_t{engine_type}},
        Field{*column_of_name("ENGINE_ID"), std::uint64_t{engine_id}},
        Field{*column_of_name("SAMPLING_ALGORITHM"), static_cast<std::uint64_t>(sampling >> 14u)},
        Field{*column_of_name("SAMPLING_INTERVAL"), static_cast<std::uint64_t>(sampling & 0x3FFFu)},
    };
  }
  ExportPacket packet = decode_fixed(data, 5, kV5HeaderLength, kV5Tail, header_fields);
  ByteReader header(data.substr(16));
  packet.header.sequence = header.u32();
  packet.header.source_id = header.u16();  // engine type, engine ID
  return packet;
}

}  // namespace decoder
