/*
 * Keeps the latest database failure and the times of the last answered and last unanswered
 * request, and derives readiness from them on demand. One mutex guards all of this state, so
 * reports and readiness checks may come from different threads.
 */
#include "uploader/uploader_health.h"

#include <chrono>

namespace uploader {
namespace {

// Line breaks become spaces because the reason ends up in the one-line answer of not_ready.
std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

void UploaderHealth::database_failed(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  database_failure_ = one_line(reason);
}

void UploaderHealth::database_read() {
  std::lock_guard<std::mutex> lock(mutex_);
  database_failure_.clear();
}

void UploaderHealth::request_answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  last_answer_ = clock_.steady_now();
}

void UploaderHealth::request_unanswered(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_unanswered_ = clock_.steady_now();
  request_failure_ = one_line(reason);
}

std::string UploaderHealth::not_ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A database failure has no time limit: it holds until database_read clears it, and it hides any
  // request failure.
  if (!database_failure_.empty()) return "the database cannot be read: " + database_failure_;
  const auto now = clock_.steady_now();
  const auto within_window = [&](const std::optional<common::Clock::Instant>& t) {
    return t && std::chrono::duration<double>(now - *t).count() <= kRequestWindowSeconds;
  };
  // An answer 61 s old no longer counts, so a failure 0 s old then makes this not ready. With no
  // request in the window, nothing is reported.
  if (within_window(last_unanswered_) && !within_window(last_answer_)) {
    return "no request of the last " + std::to_string(static_cast<int>(kRequestWindowSeconds)) +
           " s got an answer: " + request_failure_;
  }
  return "";
}

UploaderHealth& uploader_health() {
  static UploaderHealth health(common::system_clock());
  return health;
}

}  // namespace uploader
