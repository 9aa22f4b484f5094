// What flowpost remembers of exports the endpoint rejected: each waits before its next try, 1 s
// doubling to 10 minutes, and one that keeps being rejected while the endpoint accepts others is
// to be set aside. Kept in memory only: after a restart every export is tried again at once.
//
// A rejection counts towards setting an export aside only when the endpoint accepted some other
// export since that export's previous try: an endpoint that rejects everything (down, or a wrong
// token) says nothing about any one export, and must not empty the passes.
//
//   if (backoff.waiting(id, key)) skip();
//   if (backoff.rejected(id, key)) set_aside(id);      // then backoff.forget(id)
//
// `key` tells the export apart from another that SQLite gave the same id once it was deleted
// (its Idempotency-Key): a new export under an old id starts afresh.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/clock.h"

namespace uploader {

inline constexpr double kFirstRejectionWait = 1;
inline constexpr double kLongestRejectionWait = 600;

class RejectionBackoff {
 public:
  // `clock` must outlive the backoff.
  RejectionBackoff(int max_rejections, const common::Clock& clock);

  // Whether export `id` still waits after a rejection. What was kept of another export under
  // that id (another `key`) is forgotten. Safe from any thread.
  bool waiting(std::int64_t id, const std::string& key);
  // The endpoint accepted an export.
  void accepted();
  // Export `id` was rejected: its wait begins. True when it has now been rejected
  // `max_rejections` times that count (see above) and is to be set aside.
  bool rejected(std::int64_t id, const std::string& key);
  // Rejections of `id` that count so far.
  int counted(std::int64_t id) const;
  void forget(std::int64_t id);

  // A pass handed out `id`. After a pass that saw every stored export, the exports it did not
  // see are gone (set aside or deleted by hand): forget_unseen drops them, so the memory follows
  // the store.
  void seen(std::int64_t id);
  void forget_unseen();
  std::size_t size() const;

 private:
  struct Entry {
    int tries = 0;    // rejections in a row
    int counted = 0;  // those with an acceptance of another export before them
    std::uint64_t acceptances_then = 0;
    common::Clock::Instant next_try;
    std::string key;
  };

  const int max_rejections_;
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::int64_t, Entry> entries_;
  std::unordered_set<std::int64_t> seen_;
  std::uint64_t acceptances_ = 0;
};

}  // namespace uploader
