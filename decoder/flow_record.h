// What the decoder yields for one datagram: the export header, its flow records, and whether it
// taught the template store something new. Records are owned by whoever holds the ExportPacket.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "decoder/field_table.h"
#include "decoder/sflow_summary.h"

namespace decoder {

// Raw bytes of a field that has no better form.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

// An unsigned whole number of up to 18 bytes, most significant byte first, as it came.
struct WideUnsigned {
  std::string big_endian;
  bool operator==(const WideUnsigned&) const = default;
};

// A field value: a whole number, a text (always valid UTF-8), raw bytes or a wide number.
using FieldValue = std::variant<std::uint64_t, std::string, Bytes, WideUnsigned>;

struct Field {
  Column column;
  FieldValue value;
};

// The elements of a record that have no column, as they came: each its element ID (the v9 field
// type, or the IPFIX element ID without the enterprise bit), its Private Enterprise Number (none
// for an IANA element) and its bytes, in record order. Packed in one buffer, held in the record
// itself up to kInline bytes: the few small elements most exporters send (softflowd's three take
// 26 bytes) cost no allocation, on the thread that decodes nor on the one that frees the record.
class ExtraElements {
 public:
  ExtraElements() = default;
  ExtraElements(const ExtraElements& other) { append_bytes(other.packed()); }
  ExtraElements(ExtraElements&& other) noexcept { take(other); }
  ExtraElements& operator=(const ExtraElements& other);
  ExtraElements& operator=(ExtraElements&& other) noexcept;
  ~ExtraElements() = default;

  void add(std::uint16_t id, std::optional<std::uint32_t> enterprise, std::string_view bytes);
  // What an element of `length` bytes takes: room made once per record saves regrowing.
  static constexpr std::size_t packed_size(std::size_t length, bool enterprise) {
    return (enterprise ? 9 : 5) + length;
  }
  void reserve(std::size_t bytes);
  bool empty() const { return size_ == 0; }
  // Drops the elements and gives back the memory they took.
  void release();
  // Memory the elements take beyond the record itself (0 while they fit in the record).
  std::size_t heap_bytes() const { return heap_ ? capacity_ : 0; }
  // Calls f(id, enterprise, bytes) for each element, in record order.
  template <typename F>
  void for_each(F&& f) const;

  bool operator==(const ExtraElements& other) const { return packed() == other.packed(); }

 private:
  static constexpr std::size_t kInline = 40;
  std::string_view packed() const { return {heap_ ? heap_.get() : inline_, size_}; }
  void append_bytes(std::string_view bytes);
  void take(ExtraElements& other) noexcept;

  // Per element: the ID (2 bytes), the length of the value (2 bytes), whether an enterprise
  // number follows (1 byte), the enterprise number (4 bytes, only then), the value.
  std::unique_ptr<char[]> heap_;  // when more than kInline bytes were needed
  std::uint32_t size_ = 0;
  std::uint32_t capacity_ = kInline;
  char inline_[kInline]{};
};

// One flow record: an ordered map from field name (a column of the field table) to value.
// Order is the order in which the fields were first set.
struct FlowRecord {
  std::vector<Field> data;
  // Elements without a column, kept only when the decoder was asked to (DecodeOptions).
  ExtraElements extra;

  const FieldValue* find(std::string_view name) const;
  const FieldValue* find(Column column) const;
  // Sets `name` to `value`, keeping the entry's place or appending it. `name` must be a name of
  // the field table.
  void set(std::string_view name, FieldValue value);
  void set(Column column, FieldValue value);
  // Removes the entry if present; returns whether it was.
  bool erase(std::string_view name);
  bool erase(Column column);
};

template <typename F>
void ExtraElements::for_each(F&& f) const {
  const std::string_view all = packed();
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(all[i]); };
  std::size_t pos = 0;
  while (pos < all.size()) {
    const auto id = static_cast<std::uint16_t>(byte(pos) << 8 | byte(pos + 1));
    const std::size_t length = std::size_t{byte(pos + 2)} << 8 | byte(pos + 3);
    const bool has_enterprise = byte(pos + 4) != 0;
    pos += 5;
    std::optional<std::uint32_t> enterprise;
    if (has_enterprise) {
      enterprise = std::uint32_t{byte(pos)} << 24 | std::uint32_t{byte(pos + 1)} << 16 |
                   std::uint32_t{byte(pos + 2)} << 8 | byte(pos + 3);
      pos += 4;
    }
    f(id, enterprise, all.substr(pos, length));
    pos += length;
  }
}

struct ExportHeader {
  int version = 0;
  int count = 0;  // the header's record count, as sent; IPFIX has none: the flows decoded
  // The exporter's sequence number (none in v1) and the stream it counts in: v9's source ID,
  // IPFIX's observation domain, v5's engine type and engine ID (type * 256 + ID).
  std::optional<std::uint32_t> sequence;
  std::uint32_t source_id = 0;
  // The exporter's clock (v9): time since it booted, and its time of day when it sent.
  std::uint32_t uptime_ms = 0;
  std::uint32_t export_secs = 0;
};

struct ExportPacket {
  ExportHeader header;
  std::vector<FlowRecord> flows;
  bool contains_new_templates = false;
  // The template IDs this datagram taught the store, new or changed, in the order learned.
  std::vector<std::uint16_t> learned_templates;
  // The template IDs its data sets named that the store did not hold (each once): the datagram
  // is decoded only when none is left.
  std::vector<std::uint16_t> lacked_templates;
  // sFlow only: the agent, the samples' sequence numbers and what was skipped.
  std::optional<SflowSummary> sflow;
};

}  // namespace decoder
