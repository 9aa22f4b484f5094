// Flow rows that outlived their export row. A store written one row at a time (by an earlier
// program that committed each flow row by itself, while the uploader deleted the export) can hold
// netflow_detail rows whose netflow_master row is gone. SQLite gives the next export the id above
// the highest export row, so such rows do harm only once their master_id is above it: they would
// be read and posted with the export that gets that id. Those, and rows without a master_id, are
// deleted before every batch adds rows (and at start), through the index on master_id: two seeks
// when there are none, whatever the size of the store. Rows left below the highest export are
// never read, and go as soon as the exports above them are gone.
//
//   const std::size_t deleted = delete_left_behind_flow_rows(db, has_extra_table(db));
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "store/database.h"

namespace store {

// Deletes every netflow_detail row whose master_id is null or above the highest netflow_master
// id (a hand deletion of the newest master rows alone leaves such rows too), with its
// netflow_extra row when `with_extra` (the table is there), inside the caller's transaction when
// one is open (else, once a read has found any, in one of its own); returns how many flow rows.
// Throws DbError (nothing deleted then).
std::size_t delete_left_behind_flow_rows(Database& db, bool with_extra);

// The statements it runs, in order (the look for any only outside a transaction, netflow_extra's
// only where that table exists).
std::vector<std::string> left_behind_statements();

}  // namespace store
