// A damaged store, told and set aside. SQLite's quick_check reads every page of the file and
// finds what a torn write, a truncation or a stray writer left (it does not compare indexes with
// their tables, which integrity_check does at many times its cost). A damaged file is moved aside
// whole, with its -wal and -shm, so that what is left in it can be salvaged (sqlite3's
// `.recover`), and a fresh store takes its place.
//
//   if (std::string damage = quick_check(db); !damage.empty()) { ... }
//   std::vector<std::string> moved = set_aside_files(path, aside_name(path, "damaged", now));
#pragma once

#include <string>
#include <vector>

#include "store/database.h"

namespace store {

// Runs PRAGMA quick_check; "" when the file is sound, else the first of its findings (at most
// a few hundred bytes, on one line). Throws DbError when it cannot run: damaged() for a file
// too broken to be read at all.
std::string quick_check(Database& db);

// True when the store's two tables are there (a file truncated to nothing has none). Throws
// DbError.
bool has_flow_tables(Database& db);

// Renames `path` and its -wal and -shm, those that exist, to `aside`, `aside-wal` and
// `aside-shm`; returns the new names. Throws DbError (SQLITE_CANTOPEN) when `path` itself
// cannot be moved (the -wal and -shm are then left too).
std::vector<std::string> set_aside_files(const std::string& path, const std::string& aside);

}  // namespace store
