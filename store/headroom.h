// Room kept free on the database's file system, so that a full disk is never a dead end: the
// collector stops growing the database while `kHeadroomBytes` are still free, and what needs
// that room always finds it: the uploader's deletes (which give pages back for the collector to
// reuse) and the write-ahead log's checkpoints.
//
//   Connection conn = DbHelper::open_connection(file);
//   keep_headroom(*conn, file);  // growth past the limit fails as "database or disk is full"
#pragma once

#include <cstdint>
#include <string>

#include "store/database.h"

namespace store {

// The write-ahead log reaches about 4 MiB before its automatic checkpoint (1000 pages), a group
// of 100 deleted exports writes about 1 MiB to it; the rest is margin.
inline constexpr std::uint64_t kHeadroomBytes = 8u << 20;

// The most pages the database may have so that `headroom` of `free_bytes` stays free once it has
// grown that far. A new page takes room twice: in the write-ahead log, then in the database file.
// Never less than `page_count`: pages already there, and freed ones, are always used.
std::int64_t page_limit(std::int64_t page_count, std::int64_t page_size, std::uint64_t free_bytes,
                        std::uint64_t headroom);

// Free bytes (for an unprivileged writer) on the file system holding `path`'s folder; throws
// DbError (SQLITE_CANTOPEN) when it cannot be read.
std::uint64_t free_bytes_beside(const std::string& path);

// Sets the connection's PRAGMA max_page_count from the file system's free space now, so that
// storing on `db` stops with SQLITE_FULL ("database or disk is full") before the free space falls
// below `headroom`. Computed once per connection: open one per batch of work, as the collector
// does.
void keep_headroom(Database& db, const std::string& db_file,
                   std::uint64_t headroom = kHeadroomBytes);

}  // namespace store
