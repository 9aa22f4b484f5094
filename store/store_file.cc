/*
 * Tells by device, inode and size whether a path still leads to the file that was opened, and
 * moves that file's journal files out of the way when it does not. open_store pairs a connection
 * with a StoreFile, whose check() then compares the path with the identity and largest size it
 * remembers. take_journal() has to succeed before set_aside_journal() can recognise both journal
 * files, because a file is renamed only while its identity still matches. aside_name() supplies a
 * free name to move things to.
 */
#include "store/store_file.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <utility>

namespace store {
namespace {

std::optional<struct stat> stat_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// lstat does not follow links, so a symbolic link that leads nowhere still counts as taken.
bool taken(const std::string& name) {
  struct stat st {};
  return ::lstat(name.c_str(), &st) == 0;
}

// Renames `from` to `to` when `from` is still the file `known`; true when it was moved.
bool move_if_same(const std::string& from, const std::optional<FileIdentity>& known,
                  const std::string& to) {
  // A path with nothing at it yields nullopt, which differs from any known identity, so a missing
  // file is refused here as well.
  if (!known || identity_at(from) != known) return false;
  return std::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

const char* fate_name(FileFate fate) {
  switch (fate) {
    case FileFate::kDeleted:
      return "deleted";
    case FileFate::kReplaced:
      return "replaced";
    case FileFate::kTruncated:
      return "truncated";
    case FileFate::kSame:
      break;
  }
  return "same";
}

std::optional<FileIdentity> identity_at(const std::string& path) {
  const auto st = stat_of(path);
  if (!st) return std::nullopt;
  return FileIdentity{st->st_dev, st->st_ino};
}

StoreFile::StoreFile(std::string path) : path_(std::move(path)) {
  const auto st = stat_of(path_);
  if (!st)
    throw DbError(path_ + ": the database file is not there after it was opened", SQLITE_CANTOPEN);
  identity_ = FileIdentity{st->st_dev, st->st_ino};
  largest_size_ = last_size_ = st->st_size;
}

FileFate StoreFile::check() {
  const auto st = stat_of(path_);
  if (!st) return FileFate::kDeleted;
  if (FileIdentity{st->st_dev, st->st_ino} != identity_ || !S_ISREG(st->st_mode)) {
    return FileFate::kReplaced;
  }
  last_size_ = st->st_size;
  // last_size_ is already updated, so describe() can give both sizes and accept_size() can adopt
  // the new one. largest_size_ stays: after 8192 bytes, a file of 4096 is reported as truncated at
  // each check until it grows back or the size is accepted.
  if (last_size_ < largest_size_) return FileFate::kTruncated;
  largest_size_ = last_size_;
  return FileFate::kSame;
}

void StoreFile::take_journal() {
  // Identities are frozen once both are known; until then each call reads both again, so a call
  // made too early does no harm to a later one.
  if (journal_taken_) return;
  wal_ = identity_at(path_ + "-wal");
  shm_ = identity_at(path_ + "-shm");
  // Both exist once a connection in write-ahead-log mode has read or written.
  journal_taken_ = wal_ && shm_;
}

std::vector<std::string> StoreFile::set_aside_journal(const std::string& aside) const {
  std::vector<std::string> moved;
  for (const auto& [suffix, known] : {std::pair{"-wal", wal_}, std::pair{"-shm", shm_}}) {
    if (move_if_same(path_ + suffix, known, aside + suffix)) moved.push_back(aside + suffix);
  }
  return moved;
}

bool StoreFile::journal_moved() const {
  // A file that was not taken is skipped, so the answer is false before take_journal; a taken one
  // that has vanished counts as moved.
  return (wal_ && identity_at(path_ + "-wal") != wal_) ||
         (shm_ && identity_at(path_ + "-shm") != shm_);
}

std::string StoreFile::describe(FileFate fate) const {
  switch (fate) {
    case FileFate::kSame:
      return "is in place";
    case FileFate::kDeleted:
      return "was deleted";
    case FileFate::kReplaced:
      return "was replaced by another file";
    case FileFate::kTruncated:
      return "was truncated from " + std::to_string(largest_size_) + " to " +
             std::to_string(last_size_) + " bytes";
  }
  return "";
}

OpenedStore open_store(const std::string& path, Durability durability, int busy_timeout_ms) {
  // Twice at most: a file renamed over the path just as it is opened is rare, twice in a row
  // rarer still, and the second identity is then taken as the connection's.
  for (int attempt = 0;; ++attempt) {
    const auto before = identity_at(path);
    Connection conn = DbHelper::open_connection(path, durability, busy_timeout_ms);
    StoreFile file(path);
    // With nothing at the path beforehand there is no identity to compare, and the file found
    // after the open is accepted.
    if (!before || *before == file.identity() || attempt == 1) {
      return OpenedStore{std::move(conn), std::move(file)};
    }
  }
}

std::string aside_name(const std::string& path, const std::string& kind, double now) {
  const auto seconds = static_cast<std::time_t>(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + "." + kind + "-" + stamp;
  std::string name = base;
  // The journal names are tested too, since set_aside_journal renames onto them and rename()
  // replaces an existing file. If the base name is taken, "-2" is tried next.
  for (int n = 2; taken(name) || taken(name + "-wal") || taken(name + "-shm"); ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

}  // namespace store
