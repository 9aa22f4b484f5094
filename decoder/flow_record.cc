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
