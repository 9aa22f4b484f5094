// A value of a stored row as SQLite returns it, by storage class; read from the tables and bound
// again, unchanged, where a row must be found as it was read.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace store {

struct Null {
  bool operator==(const Null&) const = default;
};
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};
using StoredValue = std::variant<Null, std::int64_t, double, std::string, Blob>;
using StoredRow = std::vector<StoredValue>;

class Statement;
class RowValues;

// The current row of `statement`, every column; or the values a statement handed to a function.
StoredRow read_row(const Statement& statement);
StoredRow read_row(const RowValues& values);

// Binds `value` to parameter `index` (from 1) with its own storage class.
void bind_value(Statement& statement, int index, const StoredValue& value);

}  // namespace store
