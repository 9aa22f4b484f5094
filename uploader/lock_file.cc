/*
 * Takes an exclusive flock without blocking and keeps the descriptor open in fd_, because the lock
 * lasts only as long as that; a repeated acquire is answered from fd_.
 */
#include "uploader/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace uploader {

LockFile::~LockFile() {
  if (fd_ >= 0) close(fd_);  // releases the lock; the file stays, harmless and reused
}

LockFile::State LockFile::acquire() {
  if (fd_ >= 0) return State::kHeld;
  // O_CLOEXEC keeps a program started through exec from inheriting the descriptor, and the lock
  // with it.
  const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return State::kCannotCreate;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return State::kHeldByAnother;
  }
  fd_ = fd;
  return State::kHeld;
}

std::string lock_file_for(const std::string& db_file) { return db_file + ".flowpost-lock"; }

}  // namespace uploader
