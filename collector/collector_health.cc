/*
 * Keeps two facts, whether the socket is bound and since when storing has failed without a success
 * in between, and turns them into one readiness answer, all under one mutex so that the failing
 * time and its reason are read together.
 */
#include "collector/collector_health.h"

#include <chrono>

namespace collector {

void CollectorHealth::bound(bool is_bound) {
  std::lock_guard<std::mutex> lock(mutex_);
  bound_ = is_bound;
}

void CollectorHealth::storing_failed(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!failing_since_) failing_since_ = clock_.steady_now();
  failure_ = reason;
  // The answer is one line.
  for (char& c : failure_) {
    if (c == '\n' || c == '\r') c = ' ';
  }
}

void CollectorHealth::storing_succeeded() {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_since_.reset();
  failure_.clear();
}

std::string CollectorHealth::not_ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!bound_) return "the NetFlow socket is not bound";
  if (!failing_since_) return "";
  const auto seconds = std::chrono::duration<double>(clock_.steady_now() - *failing_since_).count();
  // Exactly 10 s still counts as ready. Past that the cast drops the fraction, so 12.9 s is
  // reported as 12 s.
  if (seconds <= kStoringGraceSeconds) return "";
  return "storing has failed for " + std::to_string(static_cast<long>(seconds)) + " s: " + failure_;
}

CollectorHealth& collector_health() {
  static CollectorHealth health(common::system_clock());
  return health;
}

}  // namespace collector
