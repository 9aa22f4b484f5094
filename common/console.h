// Whole-line output to standard output and standard error, safe from several threads.
//
// Every line is written with one write under one lock, so lines of different threads never mix.
// A program that must not wait for its readers (flowtap) starts the background writer: lines
// are then queued within a byte budget and written by a thread of their own, so a slow, stalled
// or closed output never holds up the caller. Lines that find the budget spent, or whose write
// fails, are dropped and counted, never retried.
//
//   console::start_background_writer();
//   console::out("a line");                  // returns at once
//   console::stop_background_writer(2.0);    // writes what is queued, waiting at most 2 s
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/clock.h"

namespace console {

// Writes `line` and a line break to standard output. A line given up (an rvalue) is queued for
// the background writer without a copy.
void out(std::string_view line);
void out(std::string&& line);
inline void out(const char* line) { out(std::string_view(line)); }

// Writes `line` and a line break to standard error.
void err(std::string_view line);

// From now on lines are written by a background thread; at most `budget_bytes` wait. The stop's
// deadline runs on `clock`, which must outlive stop_background_writer (or, for a program that
// ends without calling it, the program: use the process's clock then).
inline constexpr std::size_t kBackgroundBudget = 4u << 20;
void start_background_writer(std::size_t budget_bytes = kBackgroundBudget,
                             const common::Clock& clock = common::system_clock());

// Writes what is queued, waiting at most `seconds` on the writer's clock for slow readers, and
// ends the background thread; lines still queued then are dropped. Later lines are written
// directly again.
void stop_background_writer(double seconds);

// Lines dropped so far: the budget was spent or the write failed.
std::size_t dropped_lines();

enum class Stream { kOut, kErr };
// Receives each line (without its line break) in place of the standard streams: how tests read
// what a part of a program wrote. It is called under the console's lock, from whichever thread
// wrote the line, so it must not write to the console itself.
using Sink = std::function<void(Stream stream, std::string_view line)>;
// Sends every later line to `sink`; an empty `sink` sends them to the standard streams again.
void set_sink(Sink sink);

}  // namespace console
