// Whether the database file a connection writes into is still the file at the store's path. A
// connection keeps the file it opened: after `mv other.db db/pythonsqlite.db` or `rm
// db/pythonsqlite.db` it goes on writing into a file nobody will read, and after a truncation its
// write-ahead log holds pages of a file that is gone. One stat of the path tells.
//
//   Connection conn = DbHelper::open_connection(path);
//   StoreFile file(path);               // right after the open: the file the connection holds
//   ...COMMIT...
//   if (file.check() != FileFate::kSame) { /* the commit may have gone nowhere */ }
//   file.take_journal();                // once the connection has written: its -wal and -shm
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/db_helper.h"

namespace store {

// What became of the file a connection opened, as the path shows it now.
enum class FileFate {
  kSame,       // the path still names it, no shorter than it has been seen
  kDeleted,    // nothing at the path
  kReplaced,   // another file (or a folder) at the path
  kTruncated,  // the same file, shorter than it has been: its pages are gone
};

// "deleted", "replaced", "truncated" ("same" for kSame): the cause in lines, metrics and names.
const char* fate_name(FileFate fate);

// A file's place on its file system.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of what is at `path` now, or nullopt when there is nothing (or it cannot be
// looked at).
std::optional<FileIdentity> identity_at(const std::string& path);

class StoreFile {
 public:
  // Takes the file at `path` as it is now: construct it right after the connection opened the
  // path (see open_store_file, which closes the gap between the two). Throws DbError
  // (SQLITE_CANTOPEN) when nothing is at the path.
  explicit StoreFile(std::string path);

  // Looks at the path again (one stat) and remembers the largest size seen.
  FileFate check();
  // After the connection's first commit: its write-ahead log and shared-memory files as they are
  // at the path now, so that a later set_aside_journal knows them from files that came later.
  // Does nothing once they are taken.
  void take_journal();
  // Renames the -wal and -shm files at the path that are this file's (taken by take_journal) to
  // `aside + "-wal"` and `aside + "-shm"`: left at the path, they would be read as the log of
  // whatever file comes there next. Returns the new names; a rename that fails is left out.
  std::vector<std::string> set_aside_journal(const std::string& aside) const;
  // True when a -wal or -shm taken by take_journal is not the one at the path any more: another
  // program found this file gone and moved them aside, and a connection that writes on would
  // checkpoint the old log into whatever file is at the path now.
  bool journal_moved() const;

  // Takes the size the last check found as the file's own: a file made smaller by a VACUUM is
  // shorter and whole.
  void accept_size() { largest_size_ = last_size_; }
  // "was deleted", "was replaced by another file", "was truncated from 4096 to 0 bytes".
  std::string describe(FileFate fate) const;
  const FileIdentity& identity() const { return identity_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  FileIdentity identity_;
  std::int64_t largest_size_ = 0;
  std::int64_t last_size_ = 0;  // at the last check
  std::optional<FileIdentity> wal_, shm_;
  bool journal_taken_ = false;
};

// A connection and the file it holds. The path is looked at before and after the open, and the
// open is done again when they differ, so that the identity taken is the file SQLite opened.
struct OpenedStore {
  Connection conn;
  StoreFile file;
};
// Throws DbError as DbHelper::open_connection does.
OpenedStore open_store(const std::string& path, Durability durability = Durability::kFull,
                       int busy_timeout_ms = kBusyTimeoutMs);

// A name beside `path` for a store set aside at `now` (seconds since the epoch):
// "db/pythonsqlite.db.damaged-20270105T012345Z" for `kind` "damaged", with "-2", "-3"... added
// while the name (or its -wal or -shm) is taken.
std::string aside_name(const std::string& path, const std::string& kind, double now);

}  // namespace store
