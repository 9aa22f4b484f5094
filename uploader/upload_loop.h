// flowpost's passes over the flow store. Each stored export is posted as one JSON document, up to
// a limit of requests in flight (fixed, or adaptive: concurrency_limit.h), started in ascending id
// order, and deleted once its own
// request was answered with a 2xx. Acceptances are deleted in groups: one transaction for up to
// kDeleteBatch of them or every kDeleteBatchSeconds, and always before a wait, the end of a pass
// and the end of the program. What the exports read ahead and in flight hold (rows, bodies) is
// bounded by one budget in bytes, `buffer_bytes`; an export larger than it is sent alone.
//
//   Uploader uploader(settings, options, db_file, http, clock, failures);
//   while (!uploader.stopped()) uploader.run_pass();
//
// Failure rules, per export. Another final status keeps the export for the next pass. An export
// whose body has no JSON form is set aside at once (its reason in netflow_rejected), and the pass
// goes on. A request without a response or a failed deletion keeps its exports; no new
// request starts, those in flight finish, the 60-second wait follows and the pass goes on. A
// deletion that meets a lock or a full disk is not failed: it is tried again until it succeeds
// (after a stop, for 10 s more). 429 or 503 with Retry-After: no new request until then (at
// most 60 s). A failed pass (opening, reading) ends at once and is followed by the 10-second
// wait. An export that was rejected (any status but 2xx, 408, 429 and 503) waits before its
// next try, 1 s doubling up to 10 minutes, while the others go on (rejection_backoff.h); after
// `max_rejections` it is set aside (store/rejected_exports.h): one line on standard error, and
// the passes no longer read it. A pass that posted nothing is followed by a 1-second pause.
#pragma once

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/clock.h"
#include "format/json_writer.h"
#include "settings/settings.h"
#include "store/db_helper.h"
#include "store/stored_exports.h"
#include "transport/http_client.h"
#include "uploader/byte_budget.h"
#include "uploader/concurrency_limit.h"
#include "uploader/export_reader.h"
#include "uploader/failure_report.h"
#include "uploader/lock_file.h"
#include "uploader/rejection_backoff.h"
#include "uploader/upload_options.h"

namespace uploader {

inline constexpr double kRecordFailureWait = 60;
inline constexpr double kPassFailureWait = 10;
inline constexpr double kIdlePause = 1;
inline constexpr double kMaxPause = 60;  // the longest Retry-After honoured
// Exports read and made ready ahead of their requests, so memory does not grow with the backlog.
// Besides the budget in bytes (UploadBufferMiB).
inline constexpr std::size_t kReadAhead = 64;
// The reader reads chunks of about this share of the budget.
inline constexpr std::size_t kChunkShare = 8;
// What making an export's rows a body adds besides the token, the organization and the extra
// fields (the members' names and punctuation), counted while it is read.
inline constexpr std::size_t kBodyEndBytes = 128;
inline constexpr std::size_t kDeleteBatch = 100;
inline constexpr double kDeleteBatchSeconds = 0.05;
// How long a deletion that waits for the lock or for space goes on once the program is stopping.
inline constexpr double kDeleteAfterStopSeconds = 10;

// Another flowpost holds the database's lock file.
class AnotherUploader : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Uploader {
 public:
  // `http`, `clock` (whose sleep makes every wait, and which times the reader's queue, the
  // grouping of deletions and the deletions after a stop) and `failures` must outlive the
  // uploader (main and the tests declare them before it). The database's busy wait and the pauses
  // between deletion tries do not run on `clock`: main wakes it for a stop, and a woken clock's
  // sleeps end at once.
  Uploader(settings::Settings settings, UploadOptions options, std::string db_file,
           transport::HttpClient& http, const common::Clock& clock, FailureReport& failures);

  // Takes the lock file beside the database. Throws AnotherUploader when another flowpost holds
  // it; a missing folder is left for the passes to meet.
  void claim_database();
  // One pass, with its waits. Returns the number of exports the endpoint accepted. Throws
  // AnotherUploader.
  int run_pass();
  // Safe from another thread: no request starts any more, those in flight are abandoned, the
  // acceptances received are deleted, and run_pass returns.
  void stop();
  bool stopped() const { return stopped_; }

 private:
  struct Pass;
  void start_requests(Pass& pass);
  PreparedExport prepare(ReadExport read);
  void start_request(Pass& pass, PreparedExport prepared);
  // `ended_at`: when its round trip is known to have ended, at the latest.
  void on_result(Pass& pass, const transport::HttpResult& result, common::Clock::Instant ended_at);
  bool store_file_gone(Pass& pass);
  void delete_accepted(Pass& pass);
  void finish_after_stop(Pass& pass);
  void abandon_flights(Pass& pass);
  void set_aside(Pass& pass, const store::StoredRow& master, long status);
  void set_aside_unsendable(Pass& pass, const store::StoredRow& master, const std::string& reason);
  void pause_after(const Pass& pass);
  void show_limit();
  // The adaptive limit kept for this endpoint: read once, saved when it moved.
  void resume_limit(store::Database& db);
  void save_limit(Pass& pass);

  settings::Settings settings_;
  UploadOptions options_;
  std::string db_file_;
  transport::HttpClient& http_;
  const common::Clock& clock_;
  FailureReport& failures_;
  LockFile lock_;
  RejectionBackoff backoff_;
  ByteBudget budget_;
  ConcurrencyLimit limit_;
  std::uint64_t cuts_shown_ = 0;
  std::uint64_t last_tag_ = 0;  // the tag of the last request started (Pass::Flight)
  common::Clock::Instant last_wait_end_{};
  bool forgot_missing_ = false;
  bool limit_resumed_ = false;
  int limit_saved_ = 0;
  std::atomic<bool> stopped_{false};
};

}  // namespace uploader
