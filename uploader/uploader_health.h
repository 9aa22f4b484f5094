// What flowpost's /readyz answers. Not ready:
// - while it cannot open or read the database (a pass failed), or while deleting accepted exports
//   fails or waits (a lock held on and on, a full disk, a store made read-only): it then posts
//   the same exports again and again;
// - while the endpoint has answered no request for kRequestWindowSeconds: from the first moment
//   a request was outstanding (or failed) with no answer since, through the failure's wait, until
//   the first answer. A request that got any answer, even a refusal, shows the way works; a
//   client's sign that the endpoint cannot be reached (Kafka: every broker down, a connection
//   refused) starts the same clock, and an answer stops it.
// With nothing to post and nothing failing, flowpost is ready.
//
//   uploader_health().database_failed("unable to open database file");
//   uploader_health().request_started();   // ... request_answered() or request_unanswered(why)
//   std::string reason = uploader_health().not_ready();  // "" when ready
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"

namespace uploader {

class UploaderHealth {
 public:
  static constexpr double kRequestWindowSeconds = 60;

  // `clock` must outlive the health.
  explicit UploaderHealth(const common::Clock& clock) : clock_(clock) {}

  void database_failed(const std::string& reason);
  void database_read();
  void deletes_failed(const std::string& reason);
  void deletes_done();
  // Every request started ends in request_answered or request_unanswered, or all are abandoned
  // (at the end of a pass that leaves requests in flight: a stop, the store's file gone).
  void request_started();
  void request_answered();
  void request_unanswered(const std::string& reason);
  void requests_abandoned();
  // The endpoint cannot be reached, said by the client while requests are outstanding.
  void endpoint_unreachable(const std::string& reason);
  // One line saying why flowpost is not ready, or "" when it is. Safe from any thread.
  std::string not_ready() const;

 private:
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::string database_failure_;
  std::string delete_failure_;
  std::size_t outstanding_ = 0;
  // Since when the endpoint has answered nothing while something was asked of it; none while
  // it answers or nothing is asked.
  std::optional<common::Clock::Instant> silent_since_;
  std::string request_failure_;  // the last reason a request got no answer
};

// The process's health, on the system clock.
UploaderHealth& uploader_health();

}  // namespace uploader
