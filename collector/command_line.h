// flowtap's command line: options, defaults, help and usage errors.
//
//   CommandLineResult r = parse_command_line(args, "2055");  // args without the program name
//   if (r.exit_status) { print r.stdout_text and r.stderr_text; exit(*r.exit_status); }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace collector {

struct CommandLine {
  // "::" listens on IPv6 and IPv4 alike; an IPv4 address listens on IPv4 only.
  std::string host = "::";
  std::int64_t port = 0;
  std::optional<std::string> output_file;  // accepted and kept; nothing reads it
  bool debug = false;
  // How long a stop signal leaves for storing what was received; a second signal cuts it short.
  double drain_seconds = 10;
  bool quiet = false;  // no statement line per stored flow
  // Seconds between stats lines (0: none); unset: the "StatsSeconds" setting.
  std::optional<double> stats_seconds;
  bool check_config = false;  // --check-config: check the settings and end (check_config.h)
};

struct CommandLineResult {
  CommandLine options;
  // Set when the program must end now: 0 after the help, 2 after a usage error.
  std::optional<int> exit_status;
  std::string stdout_text;  // the help
  std::string stderr_text;  // usage summary and error line
};

// Parses `args`. `port_setting` is the "Port" text of the settings file, the default of
// "--port"; it is converted only when the command line gives no "--port".
CommandLineResult parse_command_line(const std::vector<std::string>& args,
                                     const std::string& port_setting);

// An integer as the command line takes one: optional sign, decimal digits, blanks around.
// Values beyond 64 bits saturate (they are out of any port range anyway).
std::optional<std::int64_t> parse_integer(const std::string& text);

}  // namespace collector
