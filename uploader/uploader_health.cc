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

void UploaderHealth::deletes_failed(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  delete_failure_ = one_line(reason);
}

void UploaderHealth::deletes_done() {
  std::lock_guard<std::mutex> lock(mutex_);
  delete_failure_.clear();
}

void UploaderHealth::request_started() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outstanding_++ == 0 && !silent_since_) silent_since_ = clock_.steady_now();
}

void UploaderHealth::request_answered() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outstanding_ > 0) --outstanding_;
  // The others still outstanding have waited since now, as far as the endpoint is concerned.
  silent_since_.reset();
  if (outstanding_ > 0) silent_since_ = clock_.steady_now();
  request_failure_.clear();
}

void UploaderHealth::request_unanswered(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (outstanding_ > 0) --outstanding_;
  // The silence goes on through the wait that follows, until an answer.
  if (!silent_since_) silent_since_ = clock_.steady_now();
  request_failure_ = one_line(reason);
}

void UploaderHealth::requests_abandoned() {
  std::lock_guard<std::mutex> lock(mutex_);
  outstanding_ = 0;
  // Nothing is asked any more; but after a request that got no answer, the silence goes on
  // until an answer, as it does through the wait after a failure.
  if (request_failure_.empty()) silent_since_.reset();
}

void UploaderHealth::endpoint_unreachable(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!silent_since_) silent_since_ = clock_.steady_now();
  request_failure_ = one_line(reason);
}

std::string UploaderHealth::not_ready() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!database_failure_.empty()) return "the database cannot be read: " + database_failure_;
  if (!delete_failure_.empty()) {
    return "deleting accepted exports fails: " + delete_failure_;
  }
  if (!silent_since_) return "";
  const double silent = std::chrono::duration<double>(clock_.steady_now() - *silent_since_).count();
  if (silent < kRequestWindowSeconds) return "";
  return "the endpoint has answered no request for " + std::to_string(static_cast<long>(silent)) +
         " s: " + (request_failure_.empty() ? "requests outstanding" : request_failure_);
}

UploaderHealth& uploader_health() {
  static UploaderHealth health(common::system_clock());
  return health;
}

}  // namespace uploader
