#include "decoder/legacy_decoder.h"

#include <algorithm>
#include <array>
#include <string>

#include "decoder/byte_reader.h"
#include "decoder/export_decoder.h"
#include "decoder/value_forms.h"

namespace decoder {
namespace {

constexpr std::size_t kV1HeaderLength = 16;
constexpr std::size_t kV5HeaderLength = 24;
constexpr std::size_t kRecordLength = 48;

// One field of a fixed record: where it is, its column and the form of its value.
struct LegacyField {
  std::uint8_t offset;
  std::uint8_t length;
  Column column;
  ValueForm form;
};

using SlotOf = RecordSlot FieldInfo::*;

constexpr std::size_t slot_count(SlotOf slot) {
  std::size_t n = 0;
  for (const auto& field : kFieldTable) n += (field.*slot).length != 0;
  return n;
}

// The fields of one version's record, from the field table, in the order they lie in the record
// (which is the order they take in a flow record and its statement). Pad bytes have no entry.
template <SlotOf kSlot>
constexpr std::array<LegacyField, slot_count(kSlot)> make_layout() {
  std::array<LegacyField, slot_count(kSlot)> layout{};
  std::size_t n = 0;
  for (std::size_t c = 0; c < kFieldTable.size(); ++c) {
    const RecordSlot slot = kFieldTable[c].*kSlot;
    if (slot.length == 0) continue;
    layout[n++] = LegacyField{slot.offset, slot.length, static_cast<Column>(c),
                              fitted_form(kFieldTable[c].form, slot.length)};
  }
  std::sort(layout.begin(), layout.end(),
            [](const LegacyField& a, const LegacyField& b) { return a.offset < b.offset; });
  return layout;
}

// Every field inside the record and none overlapping the next: a mistyped slot fails to compile.
template <std::size_t N>
constexpr bool fits_record(const std::array<LegacyField, N>& layout) {
  for (std::size_t i = 0; i < N; ++i) {
    const std::size_t end = layout[i].offset + layout[i].length;
    if (end > kRecordLength || (i + 1 < N && end > layout[i + 1].offset)) return false;
  }
  return true;
}

constexpr auto kV1Layout = make_layout<&FieldInfo::v1>();
constexpr auto kV5Layout = make_layout<&FieldInfo::v5>();
static_assert(fits_record(kV1Layout) && fits_record(kV5Layout));

template <std::size_t N>
void add_fields(FlowRecord& record, std::string_view bytes,
                const std::array<LegacyField, N>& fields) {
  for (const auto& f : fields) {
    record.data.push_back(Field{f.column, make_value(f.form, bytes.substr(f.offset, f.length))});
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
                          const std::array<LegacyField, N>& layout,
                          const std::vector<Field>& per_export) {
  ExportPacket packet;
  packet.header.version = version;
  packet.header.count = checked_count(data, header_length, version);
  packet.flows.resize(packet.header.count);
  for (int i = 0; i < packet.header.count; ++i) {
    const std::string_view bytes = data.substr(header_length + i * kRecordLength, kRecordLength);
    FlowRecord& record = packet.flows[i];
    record.data.reserve(N + per_export.size());
    add_fields(record, bytes, layout);
    record.data.insert(record.data.end(), per_export.begin(), per_export.end());
  }
  return packet;
}

}  // namespace

ExportPacket decode_v1(std::string_view data) {
  return decode_fixed(data, 1, kV1HeaderLength, kV1Layout, {});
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
        Field{column_named("ENGINE_TYPE"), std::uint64_t{engine_type}},
        Field{column_named("ENGINE_ID"), std::uint64_t{engine_id}},
        Field{column_named("SAMPLING_ALGORITHM"), static_cast<std::uint64_t>(sampling >> 14u)},
        Field{column_named("SAMPLING_INTERVAL"), static_cast<std::uint64_t>(sampling & 0x3FFFu)},
    };
  }
  ExportPacket packet = decode_fixed(data, 5, kV5HeaderLength, kV5Layout, header_fields);
  ByteReader header(data.substr(16));
  packet.header.sequence = header.u32();
  packet.header.source_id = header.u16();  // engine type, engine ID
  return packet;
}

}  // namespace decoder
