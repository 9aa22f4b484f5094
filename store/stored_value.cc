/*
 * Copies the columns of a SQLite row into variants that keep each value's storage class, and binds
 * such a variant back to a statement parameter. Both read_row overloads go through one template,
 * so a statement's current row and a function's row values are read by the same rules.
 */
#include "store/stored_value.h"

#include "store/database.h"

namespace store {

namespace {

template <class Columns>
StoredRow read_columns(const Columns& s) {
  StoredRow row;
  row.reserve(s.column_count());
  for (int i = 0; i < s.column_count(); ++i) {
    switch (s.column_type(i)) {
      case ValueType::kInteger:
        row.emplace_back(s.column_int64(i));
        break;
      case ValueType::kFloat:
        row.emplace_back(s.column_double(i));
        break;
      case ValueType::kText:
        row.emplace_back(s.column_text(i));
        break;
      case ValueType::kBlob:
        // Wrapped in Blob, the bytes stay distinct from text: SQLite never finds a blob equal to a
        // text, even with the same bytes.
        row.emplace_back(Blob{s.column_text(i)});
        break;
      case ValueType::kNull:
        row.emplace_back(Null{});
        break;
    }
  }
  return row;
}

}  // namespace

StoredRow read_row(const Statement& statement) { return read_columns(statement); }

StoredRow read_row(const RowValues& values) { return read_columns(values); }

void bind_value(Statement& s, int index, const StoredValue& value) {
  struct Binder {
    Statement& s;
    int index;
    void operator()(const Null&) const {}  // parameters are NULL until bound
    void operator()(std::int64_t v) const { s.bind_int64(index, v); }
    void operator()(double v) const { s.bind_double(index, v); }
    void operator()(const std::string& v) const { s.bind_text(index, v); }
    void operator()(const Blob& v) const { s.bind_blob(index, v.bytes); }
  };
  std::visit(Binder{s, index}, value);
}

}  // namespace store
