// The store's connection in use by the storing thread, so that the hard stop (a second signal or
// the drain deadline) can end a statement that waits for a lock or reads a large file.
//
//   ActiveConnection active;                  // the export loop's; outlives every Use
//   { ActiveConnection::Use use(active, &db); ...statements... }
//   active.interrupt();                       // from the stop signal's thread
#pragma once

#include <mutex>

#include "store/database.h"

namespace collector {

class ActiveConnection {
 public:
  // Makes `db` the active connection for as long as it lives; `active` and `db` must outlive it.
  class Use {
   public:
    Use(ActiveConnection& active, store::Database* db) : active_(active) { active_.set(db); }
    ~Use() { active_.set(nullptr); }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

   private:
    ActiveConnection& active_;
  };

  void set(store::Database* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = db;
    if (db_ != nullptr && interrupted_) db_->interrupt();
  }
  // Whether a connection is registered now, for a hard stop to interrupt.
  bool in_use() {
    std::lock_guard<std::mutex> lock(mutex_);
    return db_ != nullptr;
  }
  // Safe from any thread; every later use is interrupted at once too.
  void interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    interrupted_ = true;
    if (db_ != nullptr) db_->interrupt();
  }

 private:
  std::mutex mutex_;
  store::Database* db_ = nullptr;
  bool interrupted_ = false;
};

}  // namespace collector
