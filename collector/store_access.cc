/*
 * Stats the store's folder and files in turn, judges each by its mode bits without opening it, and
 * words the first refusal as a message with owner names looked up.
 */
#include "collector/store_access.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <vector>

namespace collector {
namespace {

std::string user_name(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(4096);
  // An unknown uid also returns 0, but with found left null. The name points into buffer, so it is
  // copied out on return.
  if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return "uid " + std::to_string(uid);
}

// The first class that matches decides: with mode 0466 the owner is refused although group and
// others may write.
bool writable(const struct stat& st, uid_t uid, gid_t gid) {
  if (uid == 0) return true;
  if (st.st_uid == uid) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == gid) return (st.st_mode & S_IWGRP) != 0;
  return (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

std::string unwritable_store(const std::string& db_file, uid_t uid, gid_t gid) {
  std::string folder = std::filesystem::path(db_file).parent_path().string();
  // A bare file name has an empty parent path, which stat would reject, leaving the folder
  // unchecked.
  if (folder.empty()) folder = ".";
  // The folder first: SQLite makes its journal files there.
  for (const std::string& path :
       {folder, db_file, db_file + "-wal", db_file + "-shm", db_file + "-journal"}) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || writable(st, uid, gid)) continue;
    return "flowtap cannot write " + path + ": it belongs to " + user_name(st.st_uid) +
           " and flowtap runs as " + user_name(uid) +
           ", so storing will fail. A run by hand as another user (root) leaves such files: give "
           "them back (chown -R " +
           user_name(uid) + ": " + folder + ") and run flowtap by hand as " + user_name(uid) + ".";
  }
  return "";
}

}  // namespace collector
