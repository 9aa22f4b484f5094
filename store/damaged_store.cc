/*
 * Checks a store's database for damage and for its two tables, and moves a database out of the way
 * under another name.
 */
#include "store/damaged_store.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace store {
namespace {

// What quick_check says is at most this long in a line.
constexpr std::size_t kFindingBytes = 300;

// lstat does not follow links, so a dangling link counts as existing.
bool exists(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

}  // namespace

std::string quick_check(Database& db) {
  // Ten findings at most: the first says enough, and a badly damaged file has thousands.
  Statement& check = db.cached("PRAGMA quick_check(10)");
  std::string findings;
  while (check.step()) {
    const std::string row = check.column_text(0);
    // A sound database gives the single row "ok", so an empty result means no findings.
    if (row == "ok") continue;
    if (!findings.empty()) findings += "; ";
    findings += row;
  }
  check.reset();
  for (char& c : findings) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  if (findings.size() > kFindingBytes) findings = findings.substr(0, kFindingBytes) + "...";
  return findings;
}

bool has_flow_tables(Database& db) {
  Statement& tables = db.cached(
      "select count(*) from sqlite_master where type = 'table' and name in ('netflow_master', "
      "'netflow_detail')");
  tables.step();
  const bool both = tables.column_int64(0) == 2;
  tables.reset();
  return both;
}

// The main file goes first, and if that fails nothing has been moved. SQLite finds the other two
// by the database's name, so they take the same new stem. One that cannot be moved is only absent
// from the returned list.
std::vector<std::string> set_aside_files(const std::string& path, const std::string& aside) {
  if (std::rename(path.c_str(), aside.c_str()) != 0) {
    throw DbError(
        "cannot move " + path + " to " + aside + ": " + std::system_category().message(errno),
        SQLITE_CANTOPEN);
  }
  std::vector<std::string> moved{aside};
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (exists(from) && std::rename(from.c_str(), (aside + suffix).c_str()) == 0) {
      moved.push_back(aside + suffix);
    }
  }
  return moved;
}

}  // namespace store
