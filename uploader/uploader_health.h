// What flowpost's /readyz answers: not ready while it cannot open or read the database, nor while
// every request of the last kRequestWindowSeconds failed without an answer (the endpoint or the
// way to it is down). A request that got any answer, even a refusal, shows the way works.
//
//   uploader_health().database_failed("unable to open database file");
//   uploader_health().request_unanswered();
//   std::string reason = uploader_health().not_ready();  // "" when ready
#pragma once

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
  void request_answered();
  void request_unanswered(const std::string& reason);
  // One line saying why flowpost is not ready, or "" when it is. Safe from any thread.
  std::string not_ready() const;

 private:
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::string database_failure_;
  std::optional<common::Clock::Instant> last_answer_;
  std::optional<common::Clock::Instant> last_unanswered_;
  std::string request_failure_;
};

// The process's health, on the system clock.
UploaderHealth& uploader_health();

}  // namespace uploader
