#include "collector/export_loop.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "collector/active_connection.h"
#include "collector/checked_store.h"
#include "collector/collector_health.h"
#include "collector/collector_metrics.h"
#include "collector/exporter_figures.h"
#include "collector/store_access.h"
#include "common/console.h"
#include "common/logger.h"
#include "store/db_helper.h"
#include "store/headroom.h"
#include "store/left_behind_rows.h"
#include "store/saved_state.h"
#include "store/stored_exports.h"
#include "store/write_gap.h"

namespace collector {
namespace {

using store::DbHelper;
using Instant = common::Clock::Instant;
using common::InterruptWatcher;

constexpr double kFirstPause = 0.1;
constexpr double kLongestPause = 1;
constexpr auto kWaitReportEvery = std::chrono::seconds(10);
// The step in which a pause looks for the hard stop.
constexpr double kPauseStep = 0.02;

// Says what storing waits for: each distinct failure's message once, then every 10 seconds how
// long it has lasted, and when storing resumes.
class WaitReport {
 public:
  // `clock` must outlive the report.
  explicit WaitReport(const common::Clock& clock) : clock_(clock) {}

  void failed(const std::string& message, std::size_t waiting) {
    const auto now = clock_.steady_now();
    if (attempts_++ == 0) since_ = now;
    if (message != last_message_) {
      console::out(message);
      last_message_ = message;
      last_report_ = now;
    } else if (now - last_report_ >= kWaitReportEvery) {
      common::log::warning("Storing waits for the database (" + message +
                           "): " + std::to_string(attempts_) + " attempts in " +
                           seconds_since_start(now) + " s, " + std::to_string(waiting) +
                           " exports in hand, decoding waits for room");
      last_report_ = now;
    }
  }
  void succeeded() {
    if (attempts_ == 0) return;
    common::log::info("Storing resumed after " + std::to_string(attempts_) +
                      " failed attempts in " + seconds_since_start(clock_.steady_now()) + " s");
    attempts_ = 0;
    last_message_.clear();
  }

 private:
  std::string seconds_since_start(Instant now) const {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now - since_).count());
  }

  const common::Clock& clock_;
  std::size_t attempts_ = 0;
  std::string last_message_;
  Instant since_;
  Instant last_report_;
};

// Sleeps `seconds`, in short steps, unless the hard stop comes first.
void pause_unless_stopped(double seconds, const InterruptWatcher& interrupts,
                          const common::Clock& clock) {
  const auto until = clock.after(seconds);
  while (!interrupts.hard_stop() && clock.steady_now() < until) clock.sleep(kPauseStep);
}

// Writes the lines gathered for a committed batch as one block, without its last line break.
void write_lines(std::string& lines) {
  if (lines.empty()) return;
  lines.pop_back();
  console::out(lines);
}

// The flows of each stored export in its exporter's figures.
void count_by_exporter(const std::vector<store::PreparedExport>& batch,
                       const std::vector<std::size_t>& refused_at) {
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (std::find(refused_at.begin(), refused_at.end(), i) != refused_at.end()) continue;
    exporter_figures().flows_stored(batch[i].client.host, batch[i].rows.size());
  }
}

void report_left_behind_rows(std::size_t rows) {
  if (rows == 0) return;
  common::log::warning("Deleted " + std::to_string(rows) +
                       " flow rows whose export row was gone, left by an earlier program: they "
                       "would have been sent with a later export");
}

class BatchStore {
 public:
  // Every argument must outlive the store: they are the export loop's own, and it owns the store.
  BatchStore(const std::string& db_file, const std::string& organization_id,
             const InterruptWatcher& interrupts, ActiveConnection& active,
             const common::Clock& clock)
      : db_file_(db_file),
        organization_id_(organization_id),
        interrupts_(interrupts),
        active_(active),
        clock_(clock),
        report_(clock),
        checked_(db_file, clock, active) {}

  // Stores `batch`, trying again while the failure may pass, and again in the file at the path
  // when the file it was committed to is not that one any more. Returns false when the hard stop
  // came first (nothing of the batch counted as stored).
  bool store(const std::vector<store::PreparedExport>& batch) {
    auto pause = kFirstPause;
    while (!interrupts_.hard_stop()) {
      store::BatchResult result;
      gap_.before_transaction();
      try {
        checked_.verify(batch.size());
        store::Database& db = checked_.open();
        ActiveConnection::Use use(active_, &db);
        store::keep_headroom(db, db_file_);
        result = DbHelper::db_insert_batch(&db, batch, organization_id_);
      } catch (const store::DbError& e) {
        result.failure = e;
      }
      gap_.after_commit();
      if (!result.failure) {
        if (!checked_.committed(batch.size())) continue;  // stored again, at the path
        report_left_behind_rows(result.left_behind);
        collector_metrics().exports_stored.add(result.stored);
        collector_metrics().flows_stored.add(result.flows);
        count_by_exporter(batch, result.refused_at);
        std::size_t over_cap = 0;
        for (const auto& prepared : batch) over_cap += prepared.extra_left_out;
        if (over_cap > 0) collector_metrics().elements_over_cap.add(over_cap);
        write_lines(result.lines);
        report_.succeeded();
        collector_health().storing_succeeded();
        ready_ = true;
        last_failure_.clear();
        return true;
      }
      // The next attempt starts from a fresh connection: the file may have been replaced, or
      // the connection left in a state that fails again; a damaged file is set aside.
      checked_.failed(*result.failure);
      if (interrupts_.hard_stop()) break;
      report_.failed(result.failure->what(), batch.size());
      collector_health().storing_failed(result.failure->what(), result.failure->locked());
      pause_unless_stopped(pause, interrupts_, clock_);
      pause = std::min(pause * 2, kLongestPause);
    }
    return false;
  }

  // Makes the store ready while the socket is read into the input queue: a warning when its
  // user cannot write it, quick_check of the file (a damaged one set aside), its tables, flow
  // rows left without their export, and what the last run kept, returned; nullopt when that
  // cannot be read (the failure is written, and storing tries again export by export, or while
  // idle).
  std::optional<store::SavedState> prepare() {
    if (const std::string why = unwritable_store(db_file_, geteuid(), getegid()); !why.empty()) {
      common::log::error(why);
    }
    try {
      const auto began = clock_.steady_now();
      store::Database& db = checked_.open();
      ActiveConnection::Use use(active_, &db);
      report_left_behind_rows(store::delete_left_behind_flow_rows(db, store::has_extra_table(db)));
      store::SavedState kept = store::load_saved_state(db);
      common::log::info(ready_line(began) + "; decoding starts");
      ready_ = true;
      return kept;
    } catch (const store::DbError& e) {
      not_ready(e);
      return std::nullopt;
    }
  }

  // While no export comes: lets the connection go, so the file is not held open between bursts.
  // When the file was found gone meanwhile, or the store could not be made ready before, the file
  // at the path is made ready now (checked, its tables made), so that readiness does not wait for
  // an export that may not come. False when that failed: the caller tries again a little later.
  bool idle() {
    if (checked_.release()) ready_ = false;
    if (ready_) return true;
    try {
      const auto began = clock_.steady_now();
      checked_.open();
      if (checked_.release()) return false;  // gone again already: tried again then
      common::log::info(ready_line(began));
    } catch (const store::DbError& e) {
      not_ready(e);
      return false;
    }
    collector_health().storing_succeeded();
    ready_ = true;
    last_failure_.clear();
    return true;
  }

  // Closes the connection at the stop.
  void release() { checked_.release(); }

 private:
  std::string ready_line(Instant began) const {
    char took[32];
    std::snprintf(took, sizeof(took), "%.2f",
                  std::chrono::duration<double>(clock_.steady_now() - began).count());
    return "The flow store " + db_file_ + " is checked and ready (in " + took + " s)";
  }

  // The store could not be made ready: written once for each failure in a row that differs from
  // the last (idle() tries every second), and told to readiness.
  void not_ready(const store::DbError& e) {
    if (e.what() != last_failure_) console::out(e.what());
    last_failure_ = e.what();
    checked_.failed(e);
    collector_health().storing_failed(e.what(), e.locked());
    ready_ = false;
  }

  const std::string& db_file_;
  const std::string& organization_id_;
  const InterruptWatcher& interrupts_;
  ActiveConnection& active_;
  const common::Clock& clock_;
  WaitReport report_;
  store::WriteGap gap_;  // another writer's turn between our transactions
  // Kept from batch to batch while exports keep coming: opening a connection for each batch
  // costs a checkpoint of the write-ahead log each time the last connection to it closes.
  CheckedStore checked_;
  bool ready_ = false;        // the file at the path was made ready, or stored into, last
  std::string last_failure_;  // of making it ready, while it is not
};

// How long the stream may be quiet before storing lets go of the database file.
constexpr double kIdleSeconds = 1;
// How long a batch waits for more exports after its first: every commit rewrites the pages it
// touched and waits for the disk, so a busy collector commits full batches, a few at a time.
constexpr double kGatherSeconds = 0.02;

// What an export's rows take in the store, about.
std::size_t row_bytes(const store::PreparedExport& prepared) {
  return prepared.rows.size() * kFlowRowBytes + prepared.extra_text.size();
}

// Takes the next batch: one export, waiting for it, and those that come within kGatherSeconds
// after it, up to kMaxBatch exports or kMaxBatchBytes. Empty once the stream has ended. A wait
// longer than kIdleSeconds closes the store's connection (and makes the store ready, see idle()).
std::vector<store::PreparedExport> next_batch(ExportStream& stream, BatchStore& store,
                                              const common::Clock& clock) {
  std::vector<store::PreparedExport> batch;
  auto e = stream.next_within(kIdleSeconds);
  while (!e && !stream.ended()) {
    if (store.idle()) {
      e = stream.next();
      break;
    }
    e = stream.next_within(kIdleSeconds);  // the store is made ready again then
  }
  const auto gathered_by = clock.after(kGatherSeconds);
  std::size_t bytes = 0;
  while (e) {
    batch.push_back(
        store::prepare_export(e->ts, e->client, e->export_packet, std::move(e->extras)));
    bytes += row_bytes(batch.back());
    if (batch.size() == kMaxBatch || bytes >= kMaxBatchBytes) break;
    e = stream.next_if_ready();
    if (e || stream.ended()) continue;
    const auto now = clock.steady_now();
    if (now >= gathered_by) break;
    e = stream.next_within(std::chrono::duration<double>(gathered_by - now).count());
  }
  return batch;
}

void report_left_behind(std::size_t in_hand, const ExportStream::LeftBehind& left,
                        std::size_t parked_lost) {
  const std::size_t exports = in_hand + left.exports;
  if (exports == 0 && left.datagrams == 0 && parked_lost == 0) return;
  common::log::warning("Stopped before everything received was stored: " + std::to_string(exports) +
                       " decoded exports, " + std::to_string(left.datagrams) +
                       " datagrams not yet decoded and " + std::to_string(parked_lost) +
                       " parked datagrams were not stored");
}

// Keeping state must not hold up a stop for long: a lock is waited for this long at most.
constexpr int kStateBusyMs = 1000;

// Keeps the templates (and parked datagrams) for the next run. Returns the number of parked
// datagrams that could not be kept; a failure is written as SQLite's message.
std::size_t keep_state(const std::string& db_file, const store::SavedState& state) {
  try {
    store::Database db(db_file, kStateBusyMs);
    store::keep_headroom(db, db_file);
    store::save_templates(db, state.templates);
    if (!state.parked.empty()) store::save_parked(db, state.parked);
    if (!state.parked.empty()) {
      common::log::info("Kept " + std::to_string(state.parked.size()) +
                        " parked datagrams for the next start: their templates have not come yet");
    }
    return 0;
  } catch (const store::DbError& e) {
    console::out(e.what());
    return state.parked.size();
  }
}

// Templates are kept as they change, so a kill loses at most the last few seconds of them.
void keep_changed_templates(ExportStream& stream, const std::string& db_file) {
  auto templates = stream.take_templates_to_save();
  if (!templates) return;
  try {
    store::Database db(db_file, kStateBusyMs);
    store::keep_headroom(db, db_file);
    store::save_templates(db, *templates);
  } catch (const store::DbError&) {
    // Kept at the next change, or at the stop.
  }
}

// Closes the stream, keeps what is to be kept, and reports in one warning what is lost.
void finish(ExportStream& stream, const std::string& db_file, std::size_t in_hand) {
  ExportStream::Closed closed = stream.close();
  const std::size_t parked_lost = closed.keep ? keep_state(db_file, closed.to_keep) : 0;
  report_left_behind(in_hand, closed.left, parked_lost);
}

}  // namespace

void run_export_loop(ExportStream& stream, InterruptWatcher& interrupts, const std::string& db_file,
                     const std::string& organization_id, const common::Clock& clock) {
  ActiveConnection active;
  interrupts.on_interrupt([&] { stream.drain(); });
  interrupts.on_hard_stop([&] {
    stream.abandon();
    active.interrupt();
  });
  BatchStore store(db_file, organization_id, interrupts, active, clock);
  std::size_t in_hand = 0;
  try {
    // The port opens first: what exporters send from now on waits in the input queue while the
    // store is made ready, however long that takes.
    stream.open();
    if (auto kept = store.prepare()) stream.restore(std::move(*kept));
    while (true) {
      const auto batch = next_batch(stream, store, clock);
      if (batch.empty()) break;
      if (!store.store(batch)) {
        in_hand = batch.size();
        break;
      }
      keep_changed_templates(stream, db_file);
    }
  } catch (...) {
    interrupts.on_interrupt(nullptr);
    interrupts.on_hard_stop(nullptr);
    store.release();
    finish(stream, db_file, in_hand);
    throw;
  }
  interrupts.on_interrupt(nullptr);
  interrupts.on_hard_stop(nullptr);
  store.release();
  finish(stream, db_file, in_hand);
}

}  // namespace collector
