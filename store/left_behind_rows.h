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

// Deletes, in one transaction, every netflow_detail row whose master_id names no netflow_master
// row (or is null), and the netflow_extra rows of flow rows that are gone; returns how many flow
// rows. Throws DbError (nothing deleted then).
std::size_t delete_left_behind_flow_rows(Database& db);

}  // namespace store
