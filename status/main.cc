// flowstat: flowtap, the store and flowpost at a glance, for a terminal over ssh or for scripts.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "common/interrupt_watcher.h"
#include "settings/ini_file.h"
#include "settings/setting_values.h"
#include "settings/settings.h"
#include "status/agent_status.h"
#include "store/schema.h"

namespace {

constexpr const char* kUsage =
    "usage: flowstat [--watch SECONDS] [--json]\n"
    "\n"
    "flowtap, the store and flowpost at a glance, from the metrics ports in config.ini and\n"
    "db/pythonsqlite.db (read only), in the working folder.\n"
    "\n"
    "  --watch SECONDS  show it again every SECONDS, redrawn in place, until interrupted\n"
    "  --json           one JSON document (one a line with --watch)\n";

// Each source is asked for at most this long: one that never answers is shown unreachable.
constexpr double kAnswerSeconds = 1.5;
// Once, the rates are measured over this much time, less where a source kept the first look
// waiting.
constexpr double kOnceSeconds = 1.0;
// A view is shown within this long (2 s, less the start and the drawing); the second look of a
// one-time view is given what is left, and at least kSecondLookSeconds.
constexpr double kViewSeconds = 1.8;
constexpr double kSecondLookSeconds = 0.3;
// Rates in --watch are over at most the last minute.
constexpr double kRateWindow = 60;

struct Options {
  double watch = 0;
  bool json = false;
};

// Where to connect for MetricsHost: a wildcard address listens on loopback too.
std::string connect_host(const std::string& host) {
  if (host == "0.0.0.0") return "127.0.0.1";
  if (host == "::") return "::1";
  return host;
}

int run(const Options& o) {
  status::Source flowtap, flowpost;
  flowtap.name = "flowtap";
  flowpost.name = "flowpost";
  try {
    const auto ini = settings::IniFile::read(settings::kSettingsFile);
    std::string host = "127.0.0.1";
    if (ini.has(settings::kSection, "MetricsHost"))
      host = ini.get(settings::kSection, "MetricsHost");
    flowtap.host = flowpost.host = connect_host(host);
    if (auto p = settings::read_port(ini, "CollectorMetricsPort")) flowtap.port = *p;
    if (auto p = settings::read_port(ini, "UploaderMetricsPort")) flowpost.port = *p;
  } catch (const settings::SettingsError& e) {
    std::fprintf(stderr, "flowstat: error: %s\n", e.what());
    return 1;
  }
  const auto show = [&](const status::Snapshot& now, const status::Snapshot* earlier) {
    const std::string text =
        o.json ? status::render_json(now, earlier) : status::render_text(now, earlier);
    // Redrawn in place on a terminal; one after another into a file or a pipe.
    if (o.watch > 0 && !o.json && isatty(STDOUT_FILENO)) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  };
  using Clock = std::chrono::steady_clock;
  const auto after = [](Clock::time_point from, double seconds) {
    return from +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  };
  const auto take = [&](double seconds, Clock::time_point deadline,
                        const status::Snapshot* earlier = nullptr) {
    return status::take_snapshot(flowtap, flowpost, store::kDatabaseFile, seconds, deadline,
                                 earlier);
  };
  if (o.watch <= 0) {
    // One deadline for the view: the first look leaves room for the second, which asks only
    // what answered the first.
    const Clock::time_point start = Clock::now();
    const Clock::time_point end = after(start, kViewSeconds);
    const status::Snapshot first =
        take(kAnswerSeconds, after(start, kViewSeconds - kSecondLookSeconds));
    if (first.flowtap.state != status::ProgramState::State::kUp &&
        first.flowpost.state != status::ProgramState::State::kUp) {
      show(first, nullptr);
      return 0;
    }
    std::this_thread::sleep_until(
        std::min(after(start, kOnceSeconds), after(end, -kSecondLookSeconds)));
    const double left = std::chrono::duration<double>(end - Clock::now()).count();
    show(take(std::clamp(left, 0.05, kAnswerSeconds), end, &first), &first);
    return 0;
  }
  common::InterruptWatcher interrupts(common::SecondSignal::kExitAtOnce);
  std::deque<status::Snapshot> kept;
  while (!interrupts.interrupted()) {
    kept.push_back(take(kAnswerSeconds, after(Clock::now(), kViewSeconds)));
    while (kept.size() > 1 && kept.back().time - kept.front().time > kRateWindow) {
      kept.pop_front();
    }
    show(kept.back(), kept.size() > 1 ? &kept.front() : nullptr);
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(o.watch);
    while (!interrupts.interrupted() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (args[i] == "--json") {
      o.json = true;
    } else if (args[i] == "--watch" && i + 1 < args.size()) {
      try {
        o.watch = std::stod(args[++i]);
      } catch (const std::exception&) {
        o.watch = -1;
      }
      if (!(o.watch >= 0.2 && o.watch <= 86400)) {
        std::fprintf(stderr, "%sflowstat: error: --watch takes seconds from 0.2 to 86400\n",
                     kUsage);
        return 2;
      }
    } else {
      std::fprintf(stderr, "%sflowstat: error: unrecognized argument: %s\n", kUsage,
                   args[i].c_str());
      return 2;
    }
  }
  return run(o);
}
