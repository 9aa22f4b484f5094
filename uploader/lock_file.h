// One flowpost per database: an advisory lock (flock) on a file beside it, held for the life of
// the program, so two uploaders never post and delete the same exports.
#pragma once

#include <string>

namespace uploader {

class LockFile {
 public:
  enum class State { kHeld, kHeldByAnother, kCannotCreate };

  explicit LockFile(std::string path) : path_(std::move(path)) {}
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock if it is not held yet; kCannotCreate when the file cannot be opened (its
  // folder is missing, for instance).
  State acquire();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

// "db/pythonsqlite.db" -> "db/pythonsqlite.db.flowpost-lock"
std::string lock_file_for(const std::string& db_file);

}  // namespace uploader
