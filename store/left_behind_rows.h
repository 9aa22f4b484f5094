// Flow rows that outlived their export row. A store written one row at a time (by an earlier
// program that committed each flow row by itself, while the uploader deleted the export) can hold
// netflow_detail rows whose netflow_master row is gone; since SQLite gives a deleted export's id
// to the next export, those rows would be read and posted with it. They are deleted at start,
// before anything new is stored.
//
//   const std::size_t deleted = delete_left_behind_flow_rows(db);
#pragma once

#include <cstddef>

#include "store/database.h"

namespace store {

// Deletes the flow rows (and their netflow_extra rows) whose master_id is above the highest
// netflow_master id: left by a hand deletion of the newest exports that took their master rows
// only, they would be read as the rows of the next export stored, which gets that id again. For
// the collector's storing, inside its write transaction before a batch adds exports: one seek
// through the master_id index where there are none. `with_extra`: the netflow_extra table is
// there. Throws DbError.
void delete_flow_rows_above_last_export(Database& db, bool with_extra);

// Deletes, in one transaction, every netflow_detail row whose master_id names no netflow_master
// row (or is null), and the netflow_extra rows of flow rows that are gone; returns how many flow
// rows. Throws DbError (nothing deleted then).
std::size_t delete_left_behind_flow_rows(Database& db);

}  // namespace store
