// The uploader's side of the flow store: stored exports read in id order, a chunk at a time with
// their flow rows, and the exports an endpoint accepted deleted together in one transaction.
//
//   const std::int64_t last = last_export_id(db);
//   for (auto chunk = read_exports(db, 0, last, 50); ...)   // post them
//   delete_exports(db, accepted);                             // their master rows as read
//
// A reader that only passes the flow rows on (serialises them) visits them where they are instead
// of keeping a copy of each: read_masters, then visit_details.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "store/database.h"
#include "store/stored_value.h"

namespace store {

// One stored export: its netflow_master row (id, organization_id, ip_address, node_id, epoc)
// and its netflow_detail rows in id order, every column in table order.
struct StoredExport {
  StoredRow master;
  std::vector<StoredRow> detail;

  std::int64_t id() const { return std::get<std::int64_t>(master[0]); }
};

// The largest master id, 0 for an empty table.
std::int64_t last_export_id(Database& db);

// Up to `limit` exports with `after` < id <= `last`, in ascending id order, with their flows.
// Throws DbError.
std::vector<StoredExport> read_exports(Database& db, std::int64_t after, std::int64_t last,
                                       int limit);

// The master rows of those exports, without their flows.
std::vector<StoredRow> read_masters(Database& db, std::int64_t after, std::int64_t last, int limit);

// Hands each flow row of the exports `masters` (as read_masters returns them) to `visit` while
// it is the statement's current row, with the index of its export in `masters`; in id order.
// `with_extra`: the row has one more column after the table's, its netflow_extra `fields` (text,
// or null when it has none). Throws DbError, and whatever `visit` throws.
using DetailVisitor = std::function<void(std::size_t export_index, const Statement& row)>;
void visit_details(Database& db, const std::vector<StoredRow>& masters, const DetailVisitor& visit,
                   bool with_extra = false);

// Whether the database has the netflow_extra table.
bool has_extra_table(Database& db);

// Deletes, in one transaction, each export whose master row is still exactly `masters[i]` (an id
// SQLite gave again to a newer export is left alone), its netflow_extra rows and detail rows
// first. On a failure
// nothing is deleted and DbError is thrown. Returns the number of exports deleted.
std::size_t delete_exports(Database& db, const std::vector<StoredRow>& masters);

}  // namespace store
