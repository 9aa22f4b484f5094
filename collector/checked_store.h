// flowtap's connection to the flow store, held to the file at the store's path. Before each
// batch, after each commit and before the connection is let go while idle, it checks that the
// file it writes into is still the one at the path (store_file.h). When not (deleted, replaced,
// truncated) it lets the connection go without a checkpoint, moves the old file's -wal and -shm
// out of the way (and a truncated file with them), writes one line, and the next open takes the
// file at the path. A file new to it is checked with quick_check first, and a damaged one (or one
// whose statements report it damaged) is set aside as db/pythonsqlite.db.damaged-<time> for a
// fresh store to take its place. Nothing is acknowledged here: the caller counts a batch as stored
// only when `committed` says its commit went to the file at the path.
//
//   CheckedStore checked(store::kDatabaseFile, clock);
//   checked.verify(batch.size());
//   store::Database& db = checked.open();   // quick_check of a file new to it, the tables
//   ...BEGIN ... COMMIT...
//   if (!checked.committed(batch.size())) { /* store the batch again */ }
#pragma once

#include <optional>
#include <string>

#include "collector/active_connection.h"
#include "common/clock.h"
#include "store/db_helper.h"
#include "store/store_file.h"

namespace collector {

class CheckedStore {
 public:
  // `clock` (the time in the names of files set aside) and `active` (through which the hard stop
  // ends a long quick_check) must outlive the store.
  CheckedStore(std::string path, const common::Clock& clock, ActiveConnection& active);

  // The connection, opened on the file at the path when there is none; a file not checked before
  // is checked with quick_check (a damaged one is set aside, and a fresh store opened in its
  // place), and the tables are made where missing. Throws DbError.
  store::Database& open();
  // Before a batch: when the open file is not the one at the path any more it is let go (see
  // above), with a line that says so. `in_hand`: exports about to be stored, for the line.
  void verify(std::size_t in_hand);
  // After a commit of `exports`: true when it went to the file at the path. False: the file is
  // let go, and the batch is to be stored again in the file at the path.
  bool committed(std::size_t exports);
  // After a failed attempt: a damaged file (`e.damaged()`) is set aside once quick_check agrees,
  // or at once when it reported damage before; any other failure closes the connection, so the
  // next attempt opens the path afresh.
  void failed(const store::DbError& e);
  // Lets the connection go while no export comes: checked first, as before a batch. True when
  // the file was found not to be the store any more and let go: readiness says so until the
  // file at the path is opened (`open`), which the caller does then rather than wait for an
  // export that may not come.
  bool release();

  bool is_open() const { return conn_ != nullptr; }

 private:
  // check() of the open file, with a file that is shorter but whole (a VACUUM) taken as the same.
  store::FileFate fate();
  void let_go(store::FileFate fate, std::size_t in_hand, bool committed);
  void set_aside(const std::string& why);
  void drop_connection();

  std::string path_;
  const common::Clock& clock_;
  ActiveConnection& active_;
  store::Connection conn_;
  std::optional<store::StoreFile> file_;        // the file conn_ holds
  bool prepared_ = false;                       // quick_check and tables done for conn_
  std::optional<store::FileIdentity> checked_;  // the last file that passed quick_check
  int damage_reports_ = 0;  // damage reported on this file since its last sound commit
};

}  // namespace collector
