#include "uploader/last_failure.h"

#include <cstdio>
#include <mutex>

#include "common/utf8.h"
#include "metrics/registry.h"

namespace uploader {
namespace {

// Enough for any of flowpost's failure lines; a longer one (a long URL or a peer's text) is cut.
constexpr std::size_t kReasonBytes = 300;

struct LastFailure {
  std::mutex mutex;
  std::string reason;  // guarded by mutex; "" before any failure
  double when = 0;     // guarded by mutex
};

LastFailure& last() {
  static LastFailure failure;
  return failure;
}

// One line of printable text: control characters as '?', cut at kReasonBytes, valid UTF-8.
std::string reason_of(const std::string& what) {
  std::string out = what.substr(0, kReasonBytes);
  for (char& c : out) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return utf8::repaired(out);
}

}  // namespace

void record_last_failure(const std::string& what, double when) {
  static std::once_flag registered;
  std::call_once(registered, [] {
    metrics::Registry::global().add_families([] { return last_failure_text(); });
  });
  LastFailure& f = last();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.reason = reason_of(what);
  f.when = when;
}

std::string last_failure_text() {
  LastFailure& f = last();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.reason.empty()) return "";
  char when[32];
  std::snprintf(when, sizeof when, "%.3f", f.when);
  return "# HELP flowpost_last_failure_timestamp_seconds When flowpost last failed (a request, an "
         "answer not accepted, a pass, a deletion), and the line that said so.\n"
         "# TYPE flowpost_last_failure_timestamp_seconds gauge\n"
         "flowpost_last_failure_timestamp_seconds{reason=\"" +
         metrics::label_value(f.reason) + "\"} " + when + "\n";
}

}  // namespace uploader
