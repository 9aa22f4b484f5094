// flowpost: forwards every stored export to the endpoint and deletes it once accepted.
#include <signal.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/console.h"
#include "common/heap_trim.h"
#include "common/interrupt_watcher.h"
#include "metrics/metrics_server.h"
#include "metrics/periodic_report.h"
#include "metrics/readiness_gauge.h"
#include "settings/settings.h"
#include "store/schema.h"
#include "transport/endpoint_client.h"
#include "uploader/check_config.h"
#include "uploader/flowpost_settings.h"
#include "uploader/requeue_rejected.h"
#include "uploader/upload_loop.h"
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
    const auto http = transport::make_endpoint_client(
        uploader::endpoint_options(config, options),
        [&failures](const std::string& line) { failures.report(line); });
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
    metrics::add_readiness_gauge(metrics::Registry::global(), "flowpost_ready",
                                 [] { return uploader::uploader_health().not_ready(); });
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

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const bool requeue = !args.empty() && args[0] == "--requeue-rejected";
  const bool check = std::find(args.begin(), args.end(), "--check-config") != args.end();
  for (std::size_t i = requeue ? 1 : 0; i < args.size(); ++i) {
    if (args[i] == "--check-config") continue;
    console::err("flowpost: warning: argument '" + args[i] +
                 "' ignored (the options are --requeue-rejected and --check-config)");
  }
  if (check) return uploader::check_flowpost_config();
  if (requeue) return uploader::requeue_rejected_exports(store::kDatabaseFile);
  // A reader of our output that has gone away must not end flowpost, above all not between an
  // acceptance and its deletion: writes then fail quietly.
  signal(SIGPIPE, SIG_IGN);
  common::keep_freed_heap_memory();  // before any thread starts
  // Every setting is checked before anything starts: one that cannot work ends flowpost now,
  // with one line for each problem, rather than failing every request later.
  settings::Problems problems;
  const uploader::FlowpostSettings read =
      uploader::read_flowpost_settings(settings::kSettingsFile, problems);
  for (const std::string& line : read.warnings) console::err("flowpost: warning: " + line);
  for (const std::string& line : problems.lines()) console::err("flowpost: error: " + line);
  if (!problems.empty()) return 1;
  return finish(run(read.config, read.options));
}
