#include "uploader/upload_loop.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <deque>
#include <map>
#include <new>
#include <optional>

#include "common/console.h"
#include "common/hex.h"
#include "store/backlog.h"
#include "store/rejected_exports.h"
#include "store/store_file.h"
#include "store/uploader_state.h"
#include "transport/gzip.h"
#include "uploader/accepted_deletes.h"
#include "uploader/idempotency_key.h"
#include "uploader/uploader_health.h"
#include "uploader/uploader_metrics.h"

namespace uploader {
namespace {

// The exporter's address in a master row (id, organization_id, ip_address, node_id, epoc).
std::string exporter_address(const store::StoredRow& master) {
  const auto* text = master.size() > 2 ? std::get_if<std::string>(&master[2]) : nullptr;
  return text ? *text : std::string();
}

// The endpoint as flowpost_state names it: a digest, since the URL may hold credentials.
std::string endpoint_digest(const std::string& end_point) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(end_point.data()), end_point.size(), digest.data());
  std::string text;
  hex::append(text, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  return text;
}

}  // namespace

// The state of one pass; owned by run_pass.
struct Uploader::Pass {
  Pass(store::Database& db, std::unique_ptr<ExportReader> reader)
      : db(db), reader(std::move(reader)) {}

  store::Database& db;                   // for the deletions; outlives the pass
  std::unique_ptr<ExportReader> reader;  // the exports up to the largest id when the pass began
  // Posted, by tag: the export's id and master row, to delete it, and the serialised rows, for
  // the line. A tag is a number of the request's own, never given twice by the process: an export
  // id comes again in another file (a fresh store, one set aside, a restored copy), and an answer
  // to a request of an earlier pass must not count for another export.
  struct Flight {
    std::int64_t id;
    store::StoredRow master;
    std::string rows;
    std::string extra;
    ByteBudget::Share share;
    common::Clock::Instant started;
  };
  std::map<std::uint64_t, Flight> flights;
  std::vector<store::StoredRow> accepted;  // answered 2xx, not yet deleted
  common::Clock::Instant first_accepted;
  double hold = 0;  // a wait before the next request: a failure, or Retry-After
  bool read_failed = false;
  // The file the pass opened, and whether it is still the store at the path.
  std::optional<store::StoreFile> file;
  bool file_gone = false;
  int posted = 0, acceptances = 0, rejections = 0;
};

Uploader::Uploader(settings::Settings settings, UploadOptions options, std::string db_file,
                   transport::HttpClient& http, const common::Clock& clock, FailureReport& failures)
    : settings_(std::move(settings)),
      options_(std::move(options)),
      db_file_(std::move(db_file)),
      http_(http),
      clock_(clock),
      failures_(failures),
      lock_(lock_file_for(db_file_)),
      backoff_(options_.max_rejections, clock_),
      budget_(options_.buffer_bytes),
      limit_(options_.concurrency, options_.max_concurrency, clock_) {
  http_.set_connection_limit(static_cast<std::size_t>(limit_.limit()));
  show_limit();
}

void Uploader::claim_database() {
  if (lock_.acquire() == LockFile::State::kHeldByAnother) {
    throw AnotherUploader("another flowpost is running on " + db_file_ + " (it holds " +
                          lock_.path() + ")");
  }
}

void Uploader::stop() {
  stopped_ = true;
  budget_.cancel();
  http_.wake();
}

int Uploader::run_pass() {
  store::Connection conn;
  std::optional<store::StoreFile> file;
  std::unique_ptr<ExportReader> reader;
  try {
    // The deletions go through `conn` and the reads through the reader's own connection: both
    // must be the file whose identity the pass keeps. The path is looked at before and after
    // each open, and a file renamed over it meanwhile fails the pass.
    const std::optional<store::FileIdentity> before = store::identity_at(db_file_);
    conn = store::DbHelper::create_connection(db_file_, store::Durability::kNormal);
    store::DbHelper::create_db_schema(conn.get());
    if (!conn) throw store::DbError("the database cannot be opened", 0);
    file.emplace(db_file_);
    if (before && *before != file->identity()) {
      throw store::DbError(
          db_file_ +
              " was replaced as flowpost opened it; the next pass opens the file at the path",
          0);
    }
    claim_database();
    if (lock_.acquire() != LockFile::State::kHeld)
      throw store::DbError("cannot create " + lock_.path(), 0);
    if (!forgot_missing_) {
      store::forget_missing_rejected(*conn);
      forgot_missing_ = true;
    }
    if (!limit_resumed_) resume_limit(*conn);
    const std::int64_t last = store::last_export_id(*conn);
    const store::Backlog backlog = store::read_backlog(*conn);
    uploader_metrics().set_aside_stored.set(static_cast<double>(store::count_rejected(*conn)));
    uploader_metrics().backlog.set(static_cast<double>(backlog.exports));
    uploader_metrics().oldest_receipt.set(backlog.oldest_ts);
    reader = std::make_unique<ExportReader>(
        db_file_, last, std::max(kReadAhead, static_cast<std::size_t>(options_.most_in_flight())),
        [this](ReadExport read) { return prepare(std::move(read)); }, [this] { http_.wake(); },
        clock_, settings_.extra_fields,
        ReadBudget{&budget_, options_.buffer_bytes / kChunkShare,
                   options_.echo_payloads ? std::size_t{2} : std::size_t{1},
                   settings_.auth_token.size() + settings_.organization_id.size() + kBodyEndBytes},
        file->identity());
  } catch (const store::DbError& e) {
    failures_.report(std::string("pass failed: ") + e.what());
    uploader_health().database_failed(e.what());
    if (!stopped_) clock_.sleep(kPassFailureWait);
    return 0;
  }
  uploader_health().database_read();
  Pass pass(*conn, std::move(reader));
  pass.file = std::move(file);
  pass.file->take_journal();
  while (!stopped_ && !pass.file_gone) {
    start_requests(pass);
    if (pass.flights.empty()) {
      delete_accepted(pass);
      if (pass.read_failed || pass.reader->finished() || stopped_) break;
      if (pass.hold > 0) {
        clock_.sleep(pass.hold);
        pass.hold = 0;
      }
      continue;
    }
    // While this thread was away (deleting, reading the reader's queue), answers that came
    // waited for it: their round trip is known to have ended after the last wait, not when it
    // is seen, so our own stalls are not taken for the endpoint's.
    const auto away_since = last_wait_end_;
    const bool was_away = clock_.steady_now() - away_since > std::chrono::milliseconds(2);
    const std::vector<transport::HttpResult> results = http_.wait(kDeleteBatchSeconds);
    if (const std::string down = http_.take_unreachable(); !down.empty()) {
      uploader_health().endpoint_unreachable(down);
    }
    const auto now = clock_.steady_now();
    for (const transport::HttpResult& result : results)
      on_result(pass, result, was_away ? away_since : now);
    last_wait_end_ = clock_.steady_now();
    if (pass.accepted.size() >= kDeleteBatch ||
        (!pass.accepted.empty() && clock_.steady_now() - pass.first_accepted >=
                                       std::chrono::duration<double>(kDeleteBatchSeconds))) {
      delete_accepted(pass);
    }
  }
  if (stopped_) finish_after_stop(pass);
  abandon_flights(pass);
  delete_accepted(pass);
  save_limit(pass);
  if (!stopped_ && !pass.read_failed) backoff_.forget_unseen();
  uploader_metrics().waiting.set(static_cast<double>(backoff_.size()));
  pass.reader.reset();
  pause_after(pass);
  return pass.acceptances;
}

// After a stop, results of the requests in flight are taken for as long as the client still
// expects them (Kafka's delivery reports, so that what was written is deleted); the rest are
// then abandoned.
void Uploader::finish_after_stop(Pass& pass) {
  const auto until = clock_.after(http_.results_after_stop_seconds());
  while (!pass.flights.empty() && clock_.steady_now() < until) {
    for (const transport::HttpResult& result : http_.wait(kDeleteBatchSeconds)) {
      on_result(pass, result, clock_.steady_now());
    }
  }
}

// The requests still in flight when a pass ends (a stop, or the store's file gone under it) are
// dropped by the client, whose answers would otherwise reach the next pass, and end for the
// health: their exports stay where they are.
void Uploader::abandon_flights(Pass& pass) {
  if (pass.flights.empty() && http_.in_flight() == 0) return;
  http_.abandon();
  uploader_health().requests_abandoned();
  pass.flights.clear();
  uploader_metrics().in_flight.set(0);
}

// The waits that end a pass: a failed read, a wait still owed, or the pause after a pass that
// posted nothing.
void Uploader::pause_after(const Pass& pass) {
  if (stopped_) return;
  if (pass.hold > 0) clock_.sleep(pass.hold);  // a failure or Retry-After at the very end
  if (pass.read_failed) {
    clock_.sleep(kPassFailureWait);
  } else if (pass.hold > 0) {
    return;
  } else if (pass.posted == 0) {
    clock_.sleep(kIdlePause);
  }
}

// A limit that cannot be read or kept costs only the start from kStartLimit: said, not failed.
void Uploader::resume_limit(store::Database& db) {
  limit_resumed_ = true;
  if (!limit_.adaptive()) return;
  try {
    if (const std::optional<int> kept =
            store::load_concurrency_limit(db, endpoint_digest(settings_.end_point))) {
      limit_.resume_at(*kept);
      limit_saved_ = limit_.limit();
      http_.set_connection_limit(static_cast<std::size_t>(limit_.limit()));
      show_limit();
    }
  } catch (const store::DbError& e) {
    failures_.report(std::string("reading the concurrency limit kept for the endpoint failed, it "
                                 "starts from ") +
                     std::to_string(limit_.limit()) + ": " + e.what());
  }
}

// Not into a file that is no longer the store at the path: nothing more is written through the
// pass's connection then (store_file_gone), and the next pass saves it into the file at the path.
void Uploader::save_limit(Pass& pass) {
  if (!limit_.adaptive() || limit_.limit() == limit_saved_ || store_file_gone(pass)) return;
  try {
    store::save_concurrency_limit(pass.db, endpoint_digest(settings_.end_point), limit_.limit(),
                                  clock_.now());
    limit_saved_ = limit_.limit();
  } catch (const store::DbError& e) {
    failures_.report(std::string("keeping the concurrency limit failed: ") + e.what());
  }
}

void Uploader::show_limit() {
  const UploaderMetrics& m = uploader_metrics();
  m.concurrency_limit.set(limit_.limit());
  m.rtt_baseline.set(limit_.baseline_seconds());
  if (limit_.cuts() > cuts_shown_) m.concurrency_cuts.add(limit_.cuts() - cuts_shown_);
  cuts_shown_ = limit_.cuts();
}

void Uploader::start_requests(Pass& pass) {
  while (!stopped_ && pass.hold == 0 && !pass.read_failed &&
         pass.flights.size() < static_cast<std::size_t>(limit_.limit())) {
    // With nothing in flight there is nothing else to do than wait for the reader.
    std::optional<PreparedExport> next =
        pass.reader->next(pass.flights.empty() ? kDeleteBatchSeconds : 0);
    if (!next) return;
    if (!next->read_failure.empty()) {
      failures_.report("pass failed: reading the stored exports: " + next->read_failure);
      uploader_health().database_failed(next->read_failure);
      pass.read_failed = true;
      return;
    }
    backoff_.seen(next->id);
    if (next->waiting) continue;
    start_request(pass, std::move(*next));
  }
}

// Runs on the reader's thread: everything here is read-only on the Uploader but the backoff and
// the budget, which are safe from any thread. The export was counted against the budget as it
// was read, for what it holds from here on: its share now follows what it does hold.
PreparedExport Uploader::prepare(ReadExport read) {
  PreparedExport prepared;
  prepared.share = std::move(read.share);
  prepared.id = std::get<std::int64_t>(read.master[0]);
  prepared.unsendable = std::move(read.unsendable);
  const std::string key = idempotency_key(read.master);
  if (backoff_.waiting(prepared.id, key)) {
    prepared.waiting = true;
    return prepared;
  }
  if (prepared.unsendable.empty()) {
    try {
      prepared.request = {settings_.end_point, {}, {"Idempotency-Key: " + key}, {}};
      std::string& body = prepared.request.body;
      // The rows are kept for the line written when the answer comes, or become the body.
      // A body in room of its own size: the rows' text grew by doubling and may hold twice what
      // it needs, and the end appended to it would double it again.
      const std::size_t size = read.rows.size() + read.extra.size() + settings_.auth_token.size() +
                               settings_.organization_id.size() + 64;
      if (!options_.echo_payloads && read.rows.capacity() >= size &&
          read.rows.capacity() <= size + size / 8) {
        body = std::move(read.rows);
      } else {
        body.reserve(size);
        body.append(read.rows);
        if (!options_.echo_payloads) read.rows = std::string();
      }
      if (options_.kafka) {
        format::append_message_end(body, settings_.organization_id, read.extra);
        // Each exporter's exports keep their order on one partition.
        prepared.request.key = exporter_address(read.master);
      } else {
        format::append_payload_end(body, settings_.auth_token, settings_.organization_id,
                                   read.extra);
      }
      if (options_.gzip) {
        body = transport::gzip(body);
        prepared.request.headers.push_back("Content-Encoding: gzip");
      }
    } catch (const std::bad_alloc& e) {
      prepared.unsendable = e.what();
      prepared.unsendable_may_pass = true;
    } catch (const std::exception& e) {
      prepared.unsendable = e.what();
    }
  }
  if (options_.echo_payloads) {
    prepared.rows = std::move(read.rows);
    if (prepared.rows.capacity() > prepared.rows.size() + prepared.rows.size() / 8) {
      prepared.rows.shrink_to_fit();
    }
    prepared.extra = std::move(read.extra);
  }
  read.rows = std::string();
  read.extra = std::string();
  prepared.master = std::move(read.master);
  const std::size_t holds =
      prepared.rows.capacity() + prepared.extra.capacity() + prepared.request.body.capacity();
  if (holds > prepared.share.bytes()) {
    budget_.force_grow(prepared.share, holds - prepared.share.bytes());
  } else {
    prepared.share.shrink_to(holds);
  }
  return prepared;
}

void Uploader::start_request(Pass& pass, PreparedExport prepared) {
  const std::int64_t id = prepared.id;
  if (!prepared.unsendable.empty()) {
    if (prepared.unsendable_may_pass) {
      failures_.report("export " + std::to_string(id) + " cannot be sent: " + prepared.unsendable);
      uploader_metrics().failed.add();
      pass.hold = std::max(pass.hold, kRecordFailureWait);
    } else {
      set_aside_unsendable(pass, prepared.master, prepared.unsendable);
    }
    return;
  }
  const std::uint64_t tag = ++last_tag_;
  http_.start(tag, std::move(prepared.request));
  uploader_health().request_started();
  pass.flights.emplace(
      tag, Pass::Flight{id, std::move(prepared.master), std::move(prepared.rows),
                        std::move(prepared.extra), std::move(prepared.share), clock_.steady_now()});
  limit_.started(pass.flights.size());
  uploader_metrics().in_flight.set(static_cast<double>(pass.flights.size()));
  ++pass.posted;
}

void Uploader::on_result(Pass& pass, const transport::HttpResult& result,
                         common::Clock::Instant ended_at) {
  const auto it = pass.flights.find(result.tag);
  // No request of this pass: one abandoned, whose health ended with it.
  if (it == pass.flights.end()) return;
  Pass::Flight flight = std::move(it->second);
  pass.flights.erase(it);
  uploader_metrics().in_flight.set(static_cast<double>(pass.flights.size()));
  const int limit_before = limit_.limit();
  limit_.answered(flight.started, ended_at,
                  result.failed() ? ConcurrencyLimit::Answer::kNone
                  : result.status == 429 || result.status == 503
                      ? ConcurrencyLimit::Answer::kBackpressure
                      : ConcurrencyLimit::Answer::kAnswered);
  if (limit_.limit() != limit_before) {
    http_.set_connection_limit(static_cast<std::size_t>(limit_.limit()));
  }
  show_limit();
  const std::string id = std::to_string(flight.id);
  if (result.failed()) {
    uploader_health().request_unanswered(result.error);
    uploader_metrics().failed.add();
    failures_.report("export " + id + ": " + result.error);
    pass.hold = std::max(pass.hold, kRecordFailureWait);
    return;
  }
  uploader_health().request_answered();
  const bool echo = options_.echo_payloads;
  if (echo) console::out("Response status: " + std::to_string(result.status));
  if (result.status >= 200 && result.status < 300) {
    if (echo) console::out("goint to be deleted");
    if (pass.accepted.empty()) pass.first_accepted = clock_.steady_now();
    backoff_.accepted();
    backoff_.forget(flight.id);
    pass.accepted.push_back(std::move(flight.master));
    ++pass.acceptances;
    uploader_metrics().accepted.add();
  } else {
    ++pass.rejections;
    uploader_metrics().rejected.add();
    if (!result.detail.empty()) failures_.report("export " + id + " " + result.detail);
    failures_.report("export " + id + " not accepted: status " + std::to_string(result.status));
    if ((result.status == 429 || result.status == 503) && result.retry_after >= 0) {
      pass.hold = std::max(pass.hold, std::min(result.retry_after, kMaxPause));
    }
    // 408, 429 and 503 speak of the endpoint's load, not of this export: the limit and
    // Retry-After answer them, and the export is tried again in the next pass.
    if (result.status != 408 && result.status != 429 && result.status != 503 &&
        backoff_.rejected(flight.id, idempotency_key(flight.master))) {
      set_aside(pass, flight.master, result.status);
    }
  }
  if (echo) {
    if (options_.kafka) {
      format::append_message_end(flight.rows, settings_.organization_id, flight.extra);
    } else {
      format::append_masked_payload_end(flight.rows, settings_.organization_id, flight.extra);
    }
    console::out(std::move(flight.rows));
  }
}

// Marks the export as set aside; it stays whole in the store. A failure leaves it to be tried
// again, and set aside at its next rejection.
void Uploader::set_aside(Pass& pass, const store::StoredRow& master, long status) {
  const std::int64_t id = std::get<std::int64_t>(master[0]);
  try {
    if (store::set_aside_export(pass.db, master, status, clock_.now())) {
      uploader_metrics().set_aside.add();
      console::err("flowpost: export " + std::to_string(id) + " set aside after " +
                   std::to_string(options_.max_rejections) + " rejections (last status " +
                   std::to_string(status) +
                   "): it stays in the store, listed in netflow_rejected, and is not posted again "
                   "until its row there is deleted");
    }
    backoff_.forget(id);
  } catch (const store::DbError& e) {
    failures_.report("setting export " + std::to_string(id) + " aside failed: " + e.what());
  }
}

// An export whose rows have no JSON form never will: it is set aside at once, with the reason,
// and the pass goes on. A failure to set it aside keeps it, and waits as a failed request does.
void Uploader::set_aside_unsendable(Pass& pass, const store::StoredRow& master,
                                    const std::string& reason) {
  const std::int64_t id = std::get<std::int64_t>(master[0]);
  try {
    if (store::set_aside_export(pass.db, master, 0, clock_.now(), reason)) {
      uploader_metrics().set_aside.add();
      console::err("flowpost: export " + std::to_string(id) + " cannot be made into a body (" +
                   reason +
                   "): set aside; it stays in the store, listed in netflow_rejected with that "
                   "reason, and is not posted again until its row there is deleted");
    }
    backoff_.forget(id);
  } catch (const store::DbError& e) {
    failures_.report("export " + std::to_string(id) + " cannot be sent: " + reason +
                     "; setting it aside failed: " + e.what());
    uploader_metrics().failed.add();
    pass.hold = std::max(pass.hold, kRecordFailureWait);
  }
}

// A deletion that meets a lock, a full disk or an I/O error is tried again until it succeeds,
// however long the collector holds the lock: an acceptance given up is a repost. After a stop it
// is tried for kDeleteAfterStopSeconds more on our clock. Its pauses between tries run on the
// process's clock: ours is woken at a stop, and they must not end then (on a full disk the tries
// would follow each other without a pause).
// The store's file replaced, deleted or truncated under the pass (flowtap stores into the file
// at the path by now): nothing more is written through this connection, whose log is not the
// new file's, and the next pass opens the path. The accepted exports stay in the old file.
bool Uploader::store_file_gone(Pass& pass) {
  if (pass.file_gone) return true;
  const store::FileFate fate = pass.file ? pass.file->check() : store::FileFate::kDeleted;
  if (fate == store::FileFate::kSame && !pass.file->journal_moved()) return false;
  pass.file_gone = true;
  pass.db.keep_log_on_close();
  std::string what = "was set aside";
  std::string kept_as;
  if (pass.file && fate != store::FileFate::kSame) {
    what = pass.file->describe(fate);
    // Left at the path, the old file's log would be read as the next file's (flowtap, when it
    // finds the change first, has moved them already).
    const std::vector<std::string> kept = pass.file->set_aside_journal(
        store::aside_name(db_file_, store::fate_name(fate), clock_.now()));
    for (const std::string& name : kept) {
      kept_as += (kept_as.empty() ? "; its -wal and -shm are kept as " : ", ") + name;
    }
  }
  failures_.report(db_file_ + " " + what +
                   " while flowpost read it: " + std::to_string(pass.accepted.size()) +
                   " accepted exports are not deleted from it, and the next pass reads the file "
                   "at the path" +
                   kept_as);
  return true;
}

void Uploader::delete_accepted(Pass& pass) {
  if (pass.accepted.empty()) return;
  if (store_file_gone(pass)) {
    pass.accepted.clear();
    return;
  }
  bool reported = false;
  std::optional<common::Clock::Instant> stop_seen;
  const auto keep_trying = [&](const store::DbError& e) {
    uploader_health().deletes_failed(e.what());
    if (!reported) {
      failures_.report("deleting " + std::to_string(pass.accepted.size()) +
                       " accepted exports waits: " + e.what());
      reported = true;
    }
    if (!stopped_) return true;
    const auto now = clock_.steady_now();
    if (!stop_seen) stop_seen = now;
    return now - *stop_seen < std::chrono::duration<double>(kDeleteAfterStopSeconds);
  };
  try {
    // The limit is kept with the deletes, in their transaction: a flowpost killed before its
    // pass ends (a crash loop) still goes on from it, and keeping it never waits for the lock
    // by itself.
    int kept = limit_saved_;
    delete_accepted_exports(pass.db, pass.accepted, keep_trying, [&](store::Database& db) {
      kept = limit_saved_;
      if (!limit_.adaptive() || limit_.limit() == limit_saved_) return;
      try {
        store::save_concurrency_limit(db, endpoint_digest(settings_.end_point), limit_.limit(),
                                      clock_.now());
        kept = limit_.limit();
      } catch (const store::DbError& e) {
        // Never a reason to keep an acceptance from its delete (flowpost_state dropped by hand).
        failures_.report(std::string("keeping the concurrency limit failed: ") + e.what());
      }
    });
    limit_saved_ = kept;
    uploader_health().deletes_done();
  } catch (const store::DbError& e) {
    uploader_health().deletes_failed(e.what());
    failures_.report("deleting " + std::to_string(pass.accepted.size()) +
                     " accepted exports failed, they stay and are posted again: " + e.what());
    pass.hold = std::max(pass.hold, kRecordFailureWait);
  }
  pass.accepted.clear();
}

}  // namespace uploader
