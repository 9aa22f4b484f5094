// Stored exports read whole, their values copied, for a test to compare with what it stored or
// what was sent. The uploader itself keeps no copy: it serialises each flow row where the
// statement has it (store::read_masters, then store::visit_details), as this does.
//
//   for (const test_support::StoredExport& e : test_support::read_exports(db, 0, last, 10))
//     EXPECT_EQ(e.detail.size(), 24u);
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "store/database.h"
#include "store/stored_exports.h"
#include "store/stored_value.h"

namespace test_support {

// One stored export: its netflow_master row (id, organization_id, ip_address, node_id, epoc)
// and its netflow_detail rows in id order, every column in table order.
struct StoredExport {
  store::StoredRow master;
  std::vector<store::StoredRow> detail;

  std::int64_t id() const { return std::get<std::int64_t>(master[0]); }
};

// Up to `limit` exports with `after` < id <= `last`, in ascending id order, with their flows.
// Throws store::DbError.
inline std::vector<StoredExport> read_exports(store::Database& db, std::int64_t after,
                                              std::int64_t last, int limit) {
  std::vector<store::StoredRow> masters = store::read_masters(db, after, last, limit);
  std::vector<std::vector<store::StoredRow>> details(masters.size());
  store::visit_details(db, masters, [&](std::size_t i, const store::RowValues& row) {
    details[i].push_back(store::read_row(row));
  });
  std::vector<StoredExport> exports;
  exports.reserve(masters.size());
  for (std::size_t i = 0; i < masters.size(); ++i)
    exports.push_back({std::move(masters[i]), std::move(details[i])});
  return exports;
}

}  // namespace test_support
