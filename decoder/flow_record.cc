#include "decoder/flow_record.h"

#include <algorithm>
#include <stdexcept>

namespace decoder {
namespace {

Column require_column(std::string_view name) {
  const auto column = column_of_name(name);
  if (!column) throw std::invalid_argument("not a field name: " + std::string(name));
  return *column;
}

}  // namespace

void ExtraElements::add(std::uint16_t id, std::optional<std::uint32_t> enterprise,
                        std::string_view bytes) {
  const auto length = static_cast<std::uint16_t>(bytes.size());  // values are at most 65535 bytes
  const std::uint32_t pen = enterprise.value_or(0);
  const char header[9] = {static_cast<char>(id >> 8),
                          static_cast<char>(id),
                          static_cast<char>(length >> 8),
                          static_cast<char>(length),
                          static_cast<char>(enterprise.has_value()),
                          static_cast<char>(pen >> 24),
                          static_cast<char>(pen >> 16),
                          static_cast<char>(pen >> 8),
                          static_cast<char>(pen)};
  packed_.append(header, enterprise ? 9 : 5);
  packed_.append(bytes);
}

std::size_t ExtraElements::heap_bytes() const {
  // A string keeps up to 15 bytes in itself.
  constexpr std::size_t kInline = 15;
  return packed_.capacity() > kInline ? packed_.capacity() + 1 : 0;
}

const FieldValue* FlowRecord::find(std::string_view name) const {
  const auto column = column_of_name(name);
  return column ? find(*column) : nullptr;
}

const FieldValue* FlowRecord::find(Column column) const {
  for (const auto& f : data) {
    if (f.column == column) return &f.value;
  }
  return nullptr;
}

void FlowRecord::set(std::string_view name, FieldValue value) {
  set(require_column(name), std::move(value));
}

void FlowRecord::set(Column column, FieldValue value) {
  for (auto& f : data) {
    if (f.column == column) {
      f.value = std::move(value);
      return;
    }
  }
  data.push_back(Field{column, std::move(value)});
}

bool FlowRecord::erase(std::string_view name) {
  const auto column = column_of_name(name);
  return column && erase(*column);
}

bool FlowRecord::erase(Column column) {
  const auto it =
      std::find_if(data.begin(), data.end(), [&](const Field& f) { return f.column == column; });
  if (it == data.end()) return false;
  data.erase(it);
  return true;
}

}  // namespace decoder
