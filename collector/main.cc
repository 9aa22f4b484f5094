// flowtap: receives NetFlow exports over UDP and keeps every flow in the local flow store.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "collector/check_config.h"
#include "collector/collector_health.h"
#include "collector/collector_metrics.h"
#include "collector/command_line.h"
#include "collector/connection_metrics.h"
#include "collector/export_loop.h"
#include "collector/export_stream.h"
#include "collector/exporter_figures.h"
#include "collector/listener_settings.h"
#include "collector/port_clash.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/heap_trim.h"
#include "common/interrupt_watcher.h"
#include "common/logger.h"
#include "intake/exporter_address.h"
#include "intake/input_reserve.h"
#include "metrics/metrics_server.h"
#include "metrics/periodic_report.h"
#include "metrics/readiness_gauge.h"
#include "settings/settings.h"
#include "store/db_helper.h"
#include "store/schema.h"

namespace {

// Time left at least for the last output lines when the reader is slow or stalled.
constexpr double kLastLinesSeconds = 0.2;

int run(int argc, char** argv) {
  using namespace collector;
  // A closed standard output or error must not end the program: writes to it then fail, and
  // the lines are dropped and counted.
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Before anything else: the check reads the settings in its own way, naming every problem.
  if (wants_check_config(args)) return check_flowtap_config(args);
  FlowtapSettings read;
  try {
    read = read_flowtap_settings(settings::kSettingsFile);
  } catch (const settings::SettingsError& e) {
    console::err(std::string("flowtap: error: ") + e.what());
    return 1;
  }
  const settings::Settings& config = read.config;
  const CommandLineResult command_line = parse_command_line(args, config.port);
  std::fputs(command_line.stdout_text.c_str(), stdout);
  std::fputs(command_line.stderr_text.c_str(), stderr);
  if (command_line.exit_status) return *command_line.exit_status;
  const CommandLine& options = command_line.options;
  common::log::set_threshold(options.debug ? common::Level::kDebug : common::Level::kInfo);
  for (const std::string& line : read.warnings) common::log::warning(line);
  try {
    // A --host that names no address ends the program before the store is touched.
    listen_address(options.host, 0);
  } catch (const std::runtime_error& e) {
    console::err(std::string("flowtap: error: ") + e.what());
    return 1;
  }
  // Two ports that would take one socket end it too, before any is bound.
  if (const auto clashes = port_clashes(read, options.host, options.port); !clashes.empty()) {
    for (const std::string& line : clashes) console::err("flowtap: error: " + line);
    return 1;
  }
  store::DbHelper::set_echo_statements(config.echo_statements && !options.quiet);

  common::keep_freed_heap_memory();  // before any thread starts
  // Every wait and every time of day: one clock.
  const common::Clock& clock = common::system_clock();
  // From here on an interrupt ends the program in order, with status 0.
  common::InterruptWatcher interrupts(common::SecondSignal::kHardStop, options.drain_seconds,
                                      clock);
  // Storing never waits for a slow or stalled reader of the output. Started after the watcher,
  // so its thread too has the stop signals blocked.
  console::start_background_writer(console::kBackgroundBudget, clock);
  // The figures exist from the start, so /metrics shows every one of them at zero. The metrics
  // and stats threads start after the watcher: they too have the stop signals blocked.
  collector_metrics();
  exporter_figures();
  metrics::add_readiness_gauge(metrics::Registry::global(), "flowtap_ready",
                               [] { return collector_health().not_ready(); });
  if (read.tcp.port) connection_counts();
  std::unique_ptr<metrics::MetricsServer> metrics_server;
  if (config.metrics_port) {
    try {
      metrics_server = std::make_unique<metrics::MetricsServer>(
          config.metrics_host, *config.metrics_port, metrics::Registry::global(),
          [] { return collector_health().not_ready(); });
    } catch (const std::exception& e) {
      console::err(std::string("flowtap: error: ") + e.what());
      return 1;
    }
    common::log::info("Serving metrics on http://" +
                      host_and_port(config.metrics_host, metrics_server->port()) +
                      "/metrics (health at /healthz, readiness at /readyz)");
  }
  std::unique_ptr<metrics::PeriodicReport> stats;
  if (const double seconds = options.stats_seconds.value_or(config.stats_seconds); seconds > 0) {
    const bool tcp = read.tcp.port.has_value();
    stats = std::make_unique<metrics::PeriodicReport>(
        seconds, [tcp] { write_stats(tcp); }, clock);
  }
  reserve_input_memory(read.limits.input_bytes);
  int status = 0;
  {
    // The export loop binds the socket first, then makes the store ready (and reads what the
    // last run kept) while datagrams wait in the input queue.
    ExportStream stream(options.host, options.port, clock, read.limits, {}, read.allowed, read.tcp);
    try {
      run_export_loop(stream, interrupts, store::kDatabaseFile, config.organization_id, clock);
    } catch (const std::exception& e) {
      console::err(std::string("flowtap: error: ") + e.what());
      status = 1;
    }
  }
  if (status == 0) common::log::info("Received KeyboardInterrupt, passing through");
  if (const std::size_t dropped = console::dropped_lines()) {
    console::err("flowtap: " + std::to_string(dropped) +
                 " output lines were dropped: the output was closed or did not keep up");
  }
  // The drain deadline holds for the output too.
  console::stop_background_writer(std::max(kLastLinesSeconds, interrupts.seconds_to_deadline()));
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
