// flowpost: forwards every stored export to the endpoint and deletes it once accepted.
#include <malloc.h>
#include <signal.h>

#include <memory>
#include <string>

#include "common/clock.h"
#include "common/console.h"
#include "common/interrupt_watcher.h"
#include "metrics/metrics_server.h"
#include "metrics/periodic_report.h"
#include "settings/known_keys.h"
#include "settings/settings.h"
#include "store/schema.h"
#include "uploader/endpoint_client.h"
#include "uploader/upload_loop.h"
#include "uploader/upload_options.h"
#include "uploader/uploader_health.h"
#include "uploader/uploader_metrics.h"

namespace {

// How long the last lines may take to reach a reader once flowpost ends: a stop must end it
// within a second whatever its readers do.
constexpr double kLastLinesSeconds = 0.3;

// Says how many lines were lost to a stalled or closed output, and lets the rest out within
// kLastLinesSeconds.
int finish(int status) {
  if (const std::size_t dropped = console::dropped_lines()) {
    console::err("flowpost: " + std::to_string(dropped) +
                 " output lines were dropped: the output was closed or did not keep up");
  }
  console::stop_background_writer(kLastLinesSeconds);
  return status;
}

// Everything flowpost holds lives here, so that it is gone (its threads joined) before the last
// lines go out.
int run(const settings::Settings& config, const uploader::UploadOptions& options) {
  try {
    // First, so that every thread started later (librdkafka's, the output writer's among them)
    // leaves the stop signals to it. An interrupt ends the requests in flight (their exports
    // stay), deletes the acceptances already received, and ends flowpost with status 0; a second
    // one ends it at once.
    common::InterruptWatcher watcher(common::SecondSignal::kExitAtOnce);
    // Requests and deletions never wait for a slow or stalled reader of the output, nor does a
    // stop.
    console::start_background_writer(console::kBackgroundBudget);
    common::SystemClock clock;
    uploader::FailureReport failures(clock, [](const std::string& line) { console::err(line); });
    const auto http = uploader::make_endpoint_client(
        config, options, [&failures](const std::string& line) { failures.report(line); });
    uploader::Uploader uploader(config, options, store::kDatabaseFile, *http, clock, failures);
    uploader.claim_database();
    watcher.on_interrupt([&] {
      uploader.stop();
      clock.wake();
    });
    // The action refers to the uploader and the clock: it goes before they do.
    struct ForgetAction {
      common::InterruptWatcher& watcher;
      ~ForgetAction() { watcher.on_interrupt(nullptr); }
    } forget_action{watcher};
    uploader::uploader_metrics();  // every figure shows from the start
    std::unique_ptr<metrics::MetricsServer> metrics_server;
    if (config.metrics_port) {
      metrics_server = std::make_unique<metrics::MetricsServer>(
          config.metrics_host, *config.metrics_port, metrics::Registry::global(),
          [] { return uploader::uploader_health().not_ready(); });
      console::err("flowpost: serving metrics on http://" + config.metrics_host + ":" +
                   std::to_string(metrics_server->port()) +
                   "/metrics (health at /healthz, readiness at /readyz)");
    }
    std::unique_ptr<metrics::PeriodicReport> stats;
    if (config.stats_seconds > 0) {
      stats = std::make_unique<metrics::PeriodicReport>(
          config.stats_seconds, [] { console::err(uploader::uploader_stats_line()); }, clock);
    }
    while (!uploader.stopped()) uploader.run_pass();
    failures.flush();
    return 0;
  } catch (const std::exception& e) {
    console::err(std::string("flowpost: error: ") + e.what());
    return 1;
  }
}

}  // namespace

int main() {
  // A reader of our output that has gone away must not end flowpost, above all not between an
  // acceptance and its deletion: writes then fail quietly.
  signal(SIGPIPE, SIG_IGN);
  // Every export allocates and frees some 100 KB of rows and bodies. Left to the defaults, the
  // allocator hands the top of the heap back to the kernel and takes it again thousands of times
  // a second, a fifth of the CPU time at full speed. The memory kept is bounded by the exports
  // in flight and read ahead. Set before any thread starts, so not racing one.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);  // NOLINT(concurrency-mt-unsafe)
  // Setting one threshold fixes the other at its start value, 128 KB, which glibc would otherwise
  // raise to the largest block freed: librdkafka's produce requests (a batch of up to 1 MB each)
  // would each be mapped, faulted in page by page and unmapped.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);  // NOLINT(concurrency-mt-unsafe)
  settings::Settings config;
  uploader::UploadOptions options;
  try {
    const auto file = settings::IniFile::read(settings::kSettingsFile);
    config = settings::read_uploader_settings(file);
    options = uploader::read_upload_options(file);
    for (const std::string& line : settings::unknown_key_warnings(file)) {
      console::err("flowpost: warning: " + line);
    }
  } catch (const settings::SettingsError& e) {
    console::err(std::string("flowpost: error: ") + e.what());
    return 1;
  }
  return finish(run(config, options));
}
