#include "store/stored_value.h"

#include "store/database.h"

namespace store {

StoredRow read_row(const Statement& s) {
  StoredRow row;
  row.reserve(s.column_count());
  for (int i = 0; i < s.column_count(); ++i) {
    switch (s.column_type(i)) {
      case Statement::Type::kInteger:
        row.emplace_back(s.column_int64(i));
        break;
      case Statement::Type::kFloat:
        row.emplace_back(s.column_double(i));
        break;
      case Statement::Type::kText:
        row.emplace_back(s.column_text(i));
        break;
      case Statement::Type::kBlob:
        row.emplace_back(Blob{s.column_text(i)});
        break;
      case Statement::Type::kNull:
        row.emplace_back(Null{});
        break;
    }
  }
  return row;
}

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
