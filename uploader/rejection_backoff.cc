/*
 * Keeps one entry per rejected export, under a mutex because the reader's thread calls waiting()
 * while the upload loop records answers. rejected() creates or advances an entry. An expired wait
 * leaves it in place, so its tries and count carry on.
 */
#include "uploader/rejection_backoff.h"

#include <algorithm>
#include <cmath>

namespace uploader {

RejectionBackoff::RejectionBackoff(int max_rejections, const common::Clock& clock)
    : max_rejections_(max_rejections), clock_(clock) {}

bool RejectionBackoff::waiting(std::int64_t id, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.key != key) {
    entries_.erase(it);
    return false;
  }
  return clock_.steady_now() < it->second.next_try;
}

void RejectionBackoff::accepted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++acceptances_;
}

bool RejectionBackoff::rejected(std::int64_t id, const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& e = entries_[id];
  if (e.key != key) {
    e = Entry{};
    e.key = key;
  }
  // A new entry starts at 0, so a first rejection after 3 acceptances counts; a second with still
  // 3 does not.
  if (acceptances_ > e.acceptances_then) ++e.counted;
  e.acceptances_then = acceptances_;
  // Uses tries before the increment: 0 gives 1 s, 9 gives 512 s, 10 gives 1024 s, cut to 600.
  const double wait =
      std::min(kFirstRejectionWait * std::exp2(std::min(e.tries, 30)), kLongestRejectionWait);
  ++e.tries;
  e.next_try = clock_.after(wait);
  // seen() skipped this id if it had no entry yet; without this, forget_unseen() would drop the
  // new one.
  seen_.insert(id);
  return e.counted >= max_rejections_;
}

int RejectionBackoff::counted(std::int64_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = entries_.find(id);
  return it == entries_.end() ? 0 : it->second.counted;
}

void RejectionBackoff::forget(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(id);
}

void RejectionBackoff::seen(std::int64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.count(id)) seen_.insert(id);
}

void RejectionBackoff::forget_unseen() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return !seen_.count(e.first); });
  seen_.clear();
}

std::size_t RejectionBackoff::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace uploader
