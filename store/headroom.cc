#include "store/headroom.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace store {
namespace {

std::int64_t pragma_int(Database& db, const std::string& name) {
  Statement& s = db.cached("PRAGMA " + name);
  const std::int64_t value = s.step() ? s.column_int64(0) : 0;
  // The statement stays in the cache, and left on its row it would hold a read transaction open.
  s.reset();
  return value;
}

}  // namespace

std::int64_t page_limit(std::int64_t page_count, std::int64_t page_size, std::uint64_t free_bytes,
                        std::uint64_t headroom) {
  // Also keeps the unsigned subtraction below from wrapping.
  if (page_size <= 0 || free_bytes <= headroom) return page_count;
  // For example, 409600 bytes above the headroom with 4096-byte pages allow 50 more pages.
  const std::uint64_t growth =
      (free_bytes - headroom) / (2 * static_cast<std::uint64_t>(page_size));
  return page_count + static_cast<std::int64_t>(std::min<std::uint64_t>(growth, INT32_MAX));
}

std::uint64_t free_bytes_beside(const std::string& path) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name has no parent path.
  if (folder.empty()) folder = ".";
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) != 0) {
    throw DbError(
        "free space of " + folder.string() + ": " + std::generic_category().message(errno),
        SQLITE_CANTOPEN);
  }
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

void keep_headroom(Database& db, const std::string& db_file, std::uint64_t headroom) {
  const std::uint64_t free_bytes = free_bytes_beside(db_file);
  const std::int64_t limit =
      page_limit(pragma_int(db, "page_count"), pragma_int(db, "page_size"), free_bytes, headroom);
  // SQLite never sets the limit below the pages the database already has, and takes 0 as no
  // limit at all: an empty file gets at least its first page.
  db.exec("PRAGMA max_page_count = " + std::to_string(std::max<std::int64_t>(limit, 1)));
}

}  // namespace store
