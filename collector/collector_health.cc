/*
 * Holds the state behind the readiness answer under one mutex: whether the socket is bound, why
 * the store is not in place, and since when and why storing fails. The setters change only their
 * own part, except storing_succeeded, which clears both store problems. not_ready reports the
 * first problem it finds and works out the failing time at each call.
 */
#include "collector/collector_health.h"

#include <chrono>

namespace collector {

void CollectorHealth::bound(bool is_bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_ = is_bound;
}

namespace {

// The answer is one line.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void CollectorHealth::storing_failed(const std::string& reason, bool waits_for_lock) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failing_since_) {
    failing_since_ = clock_.steady_now();
    only_locked_ = true;
  }
  // One failure that is no lock wait ends the grace for the whole row, until storing_succeeded
  // starts afresh.
  only_locked_ = only_locked_ && waits_for_lock;
  failure_ = one_line(reason);
}

void CollectorHealth::store_not_in_place(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  not_in_place_ = one_line(reason);
}

void CollectorHealth::store_in_place() {
  std::lock_guard<std::mutex> lock(mutex_);
  not_in_place_.clear();
}

void CollectorHealth::storing_succeeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_since_.reset();
  failure_.clear();
  not_in_place_.clear();
}

std::string CollectorHealth::not_ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bound_) return "the NetFlow socket is not bound";
  if (!not_in_place_.empty()) return not_in_place_;
  if (!failing_since_) return "";
  const auto seconds = std::chrono::duration<double>(clock_.steady_now() - *failing_since_).count();
  // At exactly 10 s the answer is still ready.
  if (only_locked_ && seconds <= kStoringGraceSeconds) return "";
  return "storing has failed for " + std::to_string(static_cast<long>(seconds)) + " s: " + failure_;
}

CollectorHealth& collector_health() {
  static CollectorHealth health(common::system_clock());
  return health;
}

}  // namespace collector
