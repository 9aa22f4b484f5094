// What flowstat shows: the state of flowtap, of the store and of flowpost at one moment, read
// from the programs' metrics ports and the store (read-only), and its forms for a terminal and
// for scripts.
//
//   Snapshot now = take_snapshot(sources, 2.0);
//   std::cout << render_text(now, &earlier);   // rates over the time between the two
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "status/prometheus_text.h"

namespace status {

// Where a program's figures come from: its metrics port, from config.ini.
struct Source {
  std::string name;                // "flowtap", "flowpost"
  std::string host = "127.0.0.1";  // MetricsHost, as something to connect to
  std::optional<unsigned> port;    // unset: the setting is not set
};

struct ProgramState {
  enum class State { kUp, kNotRunning, kUnreachable, kNotConfigured };
  State state = State::kNotConfigured;
  std::string detail;  // why it is not up
  bool ready = false;
  std::string not_ready;  // /readyz's reason
  Samples samples;
};

struct StoreState {
  bool open = false;
  std::string detail;  // why it could not be read
  long long exports = 0, flows = 0, set_aside = 0;
  double oldest_ts = 0;  // receipt time of the oldest export waiting; 0: none
};

struct Snapshot {
  double time = 0;  // seconds since the epoch, when the sources were asked
  ProgramState flowtap, flowpost;
  StoreState store;
};

// Reads both sources at once, each given at most `seconds` to answer, then the store at
// `database`, which waits for a writer's commit at most until `deadline` (and 500 ms). With
// `earlier`, a source (or the store) that was not up (open) in it is not asked again, within the
// same view: its state is carried over.
Snapshot take_snapshot(const Source& flowtap, const Source& flowpost, const std::string& database,
                       double seconds, std::chrono::steady_clock::time_point deadline,
                       const Snapshot* earlier = nullptr);

// The snapshot for a terminal; rates per second over the time since `earlier` (none without it).
std::string render_text(const Snapshot& now, const Snapshot* earlier);
// The same as one JSON document.
std::string render_json(const Snapshot& now, const Snapshot* earlier);

}  // namespace status
