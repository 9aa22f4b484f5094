// Whether flowtap's user can write the flow store: its folder and the database file with
// SQLite's journal files beside it. A run by hand as root leaves root-owned files that the
// service's user cannot write; storing would then fail export after export with SQLite's
// "attempt to write a readonly database", which does not say why. This names the file and whose
// it is.
//
//   std::string why = unwritable_store("db/pythonsqlite.db", geteuid(), getegid());
#pragma once

#include <sys/types.h>

#include <string>

namespace collector {

// One line naming the first of the store's folder and files that the user `uid` (group `gid`)
// cannot write, with its owner and what to do; "" when every one that exists can be written.
// Judged from the owners and modes (root writes everything).
std::string unwritable_store(const std::string& db_file, uid_t uid, gid_t gid);

}  // namespace collector
