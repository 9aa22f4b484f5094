#include "decoder/field_table.h"

namespace decoder {
namespace {

constexpr std::uint8_t kNoColumn = 0xFF;
static_assert(kFieldTable.size() < kNoColumn, "a column must fit in a Column, beside kNoColumn");

// A type or name listed twice would give two columns one meaning, and only the first be used.
constexpr bool types_and_names_unique() {
  for (std::size_t a = 0; a < kFieldTable.size(); ++a) {
    for (std::size_t b = a + 1; b < kFieldTable.size(); ++b) {
      if (kFieldTable[a].type == kFieldTable[b].type) return false;
      if (kFieldTable[a].name == kFieldTable[b].name) return false;
    }
  }
  return true;
}
static_assert(types_and_names_unique(), "each field type and each field name once");

// Type number -> column, for the types below 1024; the few larger ones are searched.
constexpr std::array<std::uint8_t, 1024> make_small_type_index() {
  std::array<std::uint8_t, 1024> index{};
  for (auto& i : index) i = kNoColumn;
  for (std::size_t c = 0; c < kFieldTable.size(); ++c) {
    if (kFieldTable[c].type < index.size())
      index[kFieldTable[c].type] = static_cast<std::uint8_t>(c);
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

}  // namespace decoder
