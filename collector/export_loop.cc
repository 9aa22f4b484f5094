#include "collector/export_loop.h"

#include <mutex>
#include <vector>

#include "common/console.h"
#include "store/db_helper.h"

namespace collector {
namespace {

using store::Connection;
using store::DbHelper;

// The connection being used, so an interrupt can end a statement that waits for a lock.
class ActiveConnection {
 public:
  void set(store::Database* db) {
    std::lock_guard<std::mutex> lock(mutex_);
    db_ = db;
  }
  void interrupt() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (db_ != nullptr) db_->interrupt();
  }

 private:
  std::mutex mutex_;
  store::Database* db_ = nullptr;
};

void store_batch(std::vector<ReceivedExport>& batch, const std::string& db_file,
                 const std::string& organization_id, ActiveConnection& active,
                 const InterruptWatcher& interrupts) {
  Connection conn = DbHelper::create_connection(db_file);
  if (!conn) {
    // Each export of the batch is dropped, as each would be alone: one message each.
    for (std::size_t i = 1; i < batch.size(); ++i) DbHelper::create_connection(db_file);
    return;
  }
  active.set(conn.get());
  bool batched = batch.size() > 1;
  if (batched) {
    try {
      conn->exec("BEGIN IMMEDIATE");
    } catch (const store::DbError& e) {
      console::out(e.what());
      batched = false;  // each export then takes the lock (and fails) on its own
    }
  }
  for (auto& e : batch) {
    if (interrupts.interrupted()) break;
    DbHelper::db_insert(conn.get(), e.ts, e.client, e.export_packet, organization_id);
  }
  if (batched && !interrupts.interrupted()) {
    try {
      conn->exec("COMMIT");
    } catch (const store::DbError& e) {
      console::out(e.what());
    }
  }
  active.set(nullptr);
}

}  // namespace

void run_export_loop(ExportStream& stream, InterruptWatcher& interrupts, const std::string& db_file,
                     const std::string& organization_id) {
  ActiveConnection active;
  interrupts.on_interrupt([&] {
    stream.interrupt();
    active.interrupt();
  });
  try {
    std::vector<ReceivedExport> batch;
    while (!interrupts.interrupted()) {
      batch.clear();
      batch.push_back(stream.next());
      while (batch.size() < kMaxBatch) {
        auto more = stream.next_if_ready();
        if (!more) break;
        batch.push_back(std::move(*more));
      }
      store_batch(batch, db_file, organization_id, active, interrupts);
    }
  } catch (const Interrupted&) {
  } catch (...) {
    interrupts.on_interrupt(nullptr);
    throw;
  }
  interrupts.on_interrupt(nullptr);
}

}  // namespace collector
