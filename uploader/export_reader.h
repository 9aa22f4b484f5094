// Reads the exports of one pass on a thread of its own and turns each into what is posted, so
// that the thread driving the requests never waits for the database or for serialising: on a
// busy endpoint that work is as large as the posting itself.
//
//   ExportReader reader(db_file, last, ahead, [&](ReadExport e) { return prepare(std::move(e)); },
//                       [&] { http.wake(); });
//   while (auto next = reader.next(0.05)) ...   // ascending id order; nullopt: none ready yet
//   if (reader.finished()) ...                  // everything up to `last` was handed out
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/bounded_queue.h"
#include "common/worker_thread.h"
#include "store/db_helper.h"
#include "store/store_file.h"
#include "store/stored_exports.h"
#include "transport/http_client.h"
#include "uploader/byte_budget.h"

namespace uploader {

// One export as read: its master row and its rows' text, `{"master": [...], "detail": [...]`
// (json_writer.h), or why they have no JSON form.
struct ReadExport {
  store::StoredRow master;
  std::string rows;
  std::string extra;  // with ExtraFields: the "extra" member's array (extra_array.h), else empty
  std::string unsendable;
  ByteBudget::Share share;  // what it was counted for while it was read (ReadBudget)
};

// How the reader counts what it reads against a budget, row by row: each export as `copies` times
// the room its texts take, plus `per_export` bytes (what making it a body adds), so that the
// export is counted for what it will hold before the reader reads on. A chunk stops at an export
// that does not fit (the next chunk starts with it), or at `chunk_bytes`; the first export of a
// chunk that does not fit waits for room, and is read again.
struct ReadBudget {
  ByteBudget* budget = nullptr;  // none: nothing is counted
  std::size_t chunk_bytes = SIZE_MAX;
  std::size_t copies = 1;
  std::size_t per_export = 0;
};

// One export made ready to post, or the reason reading stopped.
struct PreparedExport {
  std::int64_t id = 0;
  store::StoredRow master;  // as read: its key and its deletion
  std::string rows;         // the serialised rows, for the line written when its answer comes
  std::string extra;        // the "extra" member's array, for that line too; empty: none
  transport::HttpRequest request;
  std::string unsendable;            // why this export has no request (its body has no JSON form)
  bool unsendable_may_pass = false;  // for a reason that may pass (no memory): not set aside
  std::string read_failure;  // set on the last item when reading failed: the rest of the pass waits
  bool waiting = false;      // still waiting after a rejection: not posted in this pass
  ByteBudget::Share share;   // the bytes it holds of the budget, until its request has ended
};

class ExportReader {
 public:
  using Prepare = std::function<PreparedExport(ReadExport)>;

  // Opens a connection of its own to `db_file` (throws store::DbError) and starts reading the
  // exports with id <= `last`, at most `ahead` of them prepared and waiting; `with_extra`: each
  // with the "extra" array of its flow rows' elements without a column. `prepare` runs on
  // the reader's thread; `on_ready` too, when an export becomes ready while none was waiting.
  // Both must outlive the reader, and so must `clock`, on which the waits for an export and for
  // room run (the connection's busy wait runs on the process's clock). The exports are read in
  // chunks of about `budget.chunk_bytes` of rows (1 to 64 exports), counted against
  // `budget.budget` as they are read; the budget must outlive the reader. With `file`, the
  // connection must be to that file: when another file is at the path before or after the open
  // (it was renamed over, or deleted), the constructor throws store::DbError, and creates nothing
  // at the path.
  ExportReader(const std::string& db_file, std::int64_t last, std::size_t ahead, Prepare prepare,
               std::function<void()> on_ready, const common::Clock& clock = common::system_clock(),
               bool with_extra = false, ReadBudget budget = {},
               std::optional<store::FileIdentity> file = std::nullopt);
  // Stops reading (a statement waiting for a lock is interrupted) and joins the thread.
  ~ExportReader();
  ExportReader(const ExportReader&) = delete;
  ExportReader& operator=(const ExportReader&) = delete;

  // The next export in id order, waiting up to `seconds` for it; nullopt when none is ready in
  // that time or when everything was handed out.
  std::optional<PreparedExport> next(double seconds);
  // Every export up to `last` (or up to a read failure) was handed out.
  bool finished() const { return finished_; }

 private:
  void run(std::int64_t last, bool with_extra);

  ReadBudget budget_;
  store::Connection db_;
  Prepare prepare_;
  std::function<void()> on_ready_;
  common::BoundedQueue<PreparedExport> ready_;
  bool finished_ = false;
  std::atomic<bool> stopping_{false};
  common::WorkerThread thread_;
};

}  // namespace uploader
