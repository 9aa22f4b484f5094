#include "decoder/field_table.h"

namespace decoder {
namespace {

constexpr std::uint8_t kNoColumn = 0xFF;

// Type number -> column, for the types below 1024; the few larger ones are searched.
constexpr std::array<std::uint8_t, 1024> make_small_type_index() {
  std::array<std::uint8_t, 1024> index{};
  for (auto& i : index) i = kNoColumn;
  for (std::size_t c = 0; c < kFieldTable.size(); ++c) {
    if (kFieldTable[c].type < index.size()) index[kFieldTable[c].type] = static_cast<std::uint8_t>(c);
  }
  return index;
}

constexpr auto kSmallTypeIndex = make_small_type_index();

}  // namespace

std::optional<Column> column_of_type(std::uint16_t type) {
  if (type < kSmallTypeIndex.size()) {
    const std::uint8_t c = kSmallTypeIndex[type];
    if (c == kNoColumn) return std::nullopt;
    return c;
  }
  for (std::size_t c = 0; c < kFieldTable.size(); ++c) {
    if (kFieldTable[c].type == type) return static_cast<Column>(c);
  }
  return std::nullopt;
}

std::optional<Column> column_of_name(std::string_view name) {
  for (std::size_t c = 0; c < kFieldTable.size(); ++c) {
    if (kFieldTable[c].name == name) return static_cast<Column>(c);
  }
  return std::nullopt;
}

}  // namespace decoder
