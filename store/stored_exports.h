// The uploader's side of the flow store: stored exports read in id order, a chunk at a time with
// their flow rows, and the exports an endpoint accepted deleted together in one transaction.
//
//   const std::int64_t last = last_export_id(db);
//   auto masters = read_masters(db, 0, last, 50);
//   visit_details(db, masters, [&](std::size_t i, const RowValues& row) { ... });  // post them
//   delete_exports(db, accepted);                     // their master rows as read
//
// The flow rows are visited where the statement has them, not copied: the uploader serialises
// each as it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "store/database.h"
#include "store/stored_value.h"

namespace store {

// The largest master id, 0 for an empty table.
std::int64_t last_export_id(Database& db);

// Up to `limit` master rows of the exports with `after` < id <= `last`, in ascending id order,
// without their flows. Throws DbError.
std::vector<StoredRow> read_masters(Database& db, std::int64_t after, std::int64_t last, int limit);

// Hands each flow row of the exports `masters` (as read_masters returns them) to `visit` while
// the statement reads it, every column in table order, with the index of its export in
// `masters`; in id order. `with_extra`: the row has one more column after the table's, its
// netflow_extra `fields` (text, or null when it has none). Throws DbError, and whatever `visit`
// throws. The table may have at most 126 columns (SQLite's limit on a function's arguments).
using DetailVisitor = std::function<void(std::size_t export_index, const RowValues& row)>;
void visit_details(Database& db, const std::vector<StoredRow>& masters, const DetailVisitor& visit,
                   bool with_extra = false);

// Whether the database has the netflow_extra table.
bool has_extra_table(Database& db);

// Deletes, in one transaction, each export whose master row is still exactly `masters[i]` (an id
// SQLite gave again to a newer export is left alone), its netflow_extra rows and detail rows
// first. On a failure
// nothing is deleted and DbError is thrown. Returns the number of exports deleted.
// `also`, when given, runs inside the same transaction before it commits (what else is kept at
// the same moment, without a write transaction of its own); what it throws rolls back the lot.
std::size_t delete_exports(Database& db, const std::vector<StoredRow>& masters,
                           const std::function<void(Database&)>& also = {});

}  // namespace store
