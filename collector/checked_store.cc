#include "collector/checked_store.h"

#include <utility>
#include <vector>

#include "collector/collector_health.h"
#include "common/logger.h"
#include "metrics/registry.h"
#include "store/damaged_store.h"

namespace collector {
namespace {

using store::FileFate;

metrics::Counter& set_aside_count() {
  static metrics::Counter& c = metrics::Registry::global().counter(
      "flowtap_store_set_aside_total",
      "Damaged stores set aside as db/pythonsqlite.db.damaged-<time> for a fresh store.");
  return c;
}

metrics::Counter& reopened_count(FileFate fate) {
  return metrics::Registry::global().counter(
      "flowtap_store_reopened_total",
      "Times the store's file was found deleted, replaced or truncated under flowtap, which then "
      "stored into the file at the path, by cause.",
      {{"cause", store::fate_name(fate)}});
}

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

std::string exports_text(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " export" : " exports");
}

}  // namespace

CheckedStore::CheckedStore(std::string path, const common::Clock& clock, ActiveConnection& active)
    : path_(std::move(path)), clock_(clock), active_(active) {
  // Shown at zero from the start.
  set_aside_count();
  for (FileFate fate : {FileFate::kDeleted, FileFate::kReplaced, FileFate::kTruncated}) {
    reopened_count(fate);
  }
}

store::Database& CheckedStore::open() {
  while (true) {
    if (!conn_) {
      store::OpenedStore opened = store::open_store(path_);
      conn_ = std::move(opened.conn);
      file_.emplace(std::move(opened.file));
      prepared_ = false;
    }
    if (prepared_) return *conn_;
    ActiveConnection::Use use(active_, conn_.get());
    if (checked_ != file_->identity()) {
      std::string damage;
      try {
        damage = store::quick_check(*conn_);
      } catch (const store::DbError& e) {
        if (!e.damaged()) throw;
        damage = e.what();
      }
      if (!damage.empty()) {
        set_aside("quick_check: " + damage);
        continue;  // a fresh store at the path
      }
      checked_ = file_->identity();
    }
    store::DbHelper::make_schema(*conn_);
    prepared_ = true;
    collector_health().store_in_place();
    return *conn_;
  }
}

// A file shorter than it has been is truncated, unless it is whole: a VACUUM by hand shrinks the
// store, and setting it aside would keep its exports from flowpost. Seen through this connection
// (the file and its log), a truncated file lacks pages its tables need, and a file truncated to
// nothing lacks the tables.
FileFate CheckedStore::fate() {
  const FileFate fate = file_->check();
  if (fate != FileFate::kTruncated) return fate;
  try {
    ActiveConnection::Use use(active_, conn_.get());
    if (store::quick_check(*conn_).empty() && store::has_flow_tables(*conn_)) {
      file_->accept_size();
      return FileFate::kSame;
    }
  } catch (const store::DbError&) {
    // Unreadable: truncated.
  }
  return fate;
}

void CheckedStore::verify(std::size_t in_hand) {
  if (!conn_) return;
  if (const FileFate fate = this->fate(); fate != FileFate::kSame) let_go(fate, in_hand, false);
}

bool CheckedStore::committed(std::size_t exports) {
  const FileFate fate = this->fate();
  if (fate == FileFate::kSame) {
    // Known now to be this file's: a later let_go moves them out of the next file's way.
    file_->take_journal();
    damage_reports_ = 0;
    return true;
  }
  let_go(fate, exports, true);
  return false;
}

void CheckedStore::failed(const store::DbError& e) {
  if (!conn_) return;
  if (const FileFate fate = this->fate(); fate != FileFate::kSame) {
    let_go(fate, 0, false);
    return;
  }
  if (!e.damaged()) {
    drop_connection();
    return;
  }
  // SQLite reports damage where it finds it; quick_check says whether the file is damaged
  // beyond the page it met. A second report on the same file needs no check.
  std::string damage;
  if (++damage_reports_ < 2) {
    try {
      ActiveConnection::Use use(active_, conn_.get());
      damage = store::quick_check(*conn_);
    } catch (const store::DbError& q) {
      if (q.damaged()) damage = q.what();
    }
    if (damage.empty()) {
      drop_connection();
      return;
    }
  }
  try {
    set_aside(std::string(e.what()) + (damage.empty() ? "" : "; quick_check: " + damage));
  } catch (const store::DbError& cannot) {
    // Written as the failure of the next attempt, which meets the same file.
    common::log::error(cannot.what());
  }
}

bool CheckedStore::release() {
  if (!conn_) return false;
  if (const FileFate fate = this->fate(); fate != FileFate::kSame) {
    let_go(fate, 0, false);
    return true;
  }
  drop_connection();
  return false;
}

void CheckedStore::drop_connection() {
  // Unregistered first: a hard stop from now on must not reach the connection destroyed here,
  // whatever Use is still alive around this call (a set-aside inside open()).
  active_.set(nullptr);
  conn_.reset();
  file_.reset();
  prepared_ = false;
}

// The file written into is not the store any more: its log must not be checkpointed into it (a
// truncated file would take old pages back), nor stay at the path as the log of the next file.
void CheckedStore::let_go(FileFate fate, std::size_t in_hand, bool committed) {
  conn_->keep_log_on_close();
  const std::string what = file_->describe(fate);
  const std::string aside = store::aside_name(path_, store::fate_name(fate), clock_.now());
  std::vector<std::string> kept;
  std::string not_moved;
  if (fate == FileFate::kTruncated) {
    // The same file is still at the path: moved aside whole, so that the next store is a file
    // of its own, which no other program's old connection writes into.
    drop_connection();
    try {
      kept = store::set_aside_files(path_, aside);
    } catch (const store::DbError& e) {
      not_moved = std::string(" (") + e.what() + ")";
    }
  } else {
    kept = file_->set_aside_journal(aside);
    drop_connection();
  }
  checked_.reset();  // whatever is at the path now is checked before it is written into
  damage_reports_ = 0;
  reopened_count(fate).add();
  std::string line = path_ + " " + what + " while flowtap wrote into it" + not_moved;
  if (!kept.empty()) line += "; kept as " + joined(kept);
  line += "; storing goes on in the file at " + path_;
  if (in_hand > 0) {
    line += committed ? ", where the " + exports_text(in_hand) +
                            " of the last batch, which may have gone to the old file, are stored "
                            "again"
                      : ", with the " + exports_text(in_hand) + " in hand";
  }
  common::log::error(line);
  collector_health().store_not_in_place(line);
}

void CheckedStore::set_aside(const std::string& why) {
  conn_->keep_log_on_close();
  drop_connection();
  checked_.reset();
  damage_reports_ = 0;
  const std::vector<std::string> moved =
      store::set_aside_files(path_, store::aside_name(path_, "damaged", clock_.now()));
  set_aside_count().add();
  const std::string line = path_ + " is damaged (" + why + "): set aside as " + joined(moved) +
                           "; a fresh store at " + path_ +
                           " takes the exports in hand (see the README on salvaging it)";
  common::log::error(line);
  collector_health().store_not_in_place(line);
}

}  // namespace collector
