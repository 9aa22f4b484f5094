// A write transaction on one connection that rolls back unless committed.
//
//   WriteTransaction t(db);  // BEGIN IMMEDIATE: waits (busy timeout) for the write lock
//   ...statements...
//   t.commit();              // without it, the destructor rolls back
#pragma once

#include "store/database.h"

namespace store {

// BEGIN IMMEDIATE takes the write lock before the first statement: a deferred transaction would
// fail at once when it had to upgrade its lock while the collector writes. `db` must outlive it.
class WriteTransaction {
 public:
  explicit WriteTransaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }
  ~WriteTransaction() {
    if (committed_) return;
    try {
      db_.exec("ROLLBACK");
    } catch (const DbError&) {
      // A failed commit may already have ended the transaction; closing rolls back the rest.
    }
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  void commit() {
    db_.exec("COMMIT");
    committed_ = true;
  }

 private:
  Database& db_;
  bool committed_ = false;
};

}  // namespace store
