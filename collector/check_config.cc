/*
 * Answers --check-config by running the settings file and the remaining arguments through the
 * readers and checks it calls, then printing either the values in effect or the problems found.
 * Problems from the file, the command line, the listening address and port clashes gather in one
 * settings::Problems, so a single run can report several. The verdict is taken only after these
 * steps: one problem is enough for exit status 1 and no settings table. The table is built from
 * the same FlowtapSettings that was checked, not from a second read.
 */
#include "collector/check_config.h"

#include <algorithm>
#include <cstdio>

#include "collector/port_clash.h"
#include "intake/exporter_address.h"
#include "settings/settings.h"

namespace collector {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Whole MiB, rounded down: 1572864 bytes (1.5 MiB) prints as "1", and anything under 1048576
// prints as "0".
std::string mib(std::size_t bytes) { return std::to_string(bytes / kMiB); }

// The last line of a usage error: "flowtap: error: argument --port/-p: ...", without the
// program's name and the line's end.
std::string usage_problem(const std::string& stderr_text) {
  std::string text = stderr_text;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  const std::string prefix = "flowtap: error: ";
  // The last match is taken, so text before it, such as usage lines, is dropped. Without the
  // prefix the whole text is kept, less its trailing line ends, so the problem is still reported.
  const std::size_t at = text.rfind(prefix);
  return at == std::string::npos ? text : text.substr(at + prefix.size());
}

std::string or_none(const std::string& text) { return text.empty() ? "(none)" : text; }

}  // namespace

// Only an argument equal to the flag counts; "--check-config=1" does not match.
bool wants_check_config(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--check-config") != args.end();
}

// The rows keep the order written here. Optional ports that are unset and empty TLS paths show as
// "(none)", while an empty AllowedExporters is spelled out as every exporter, since a blank would
// hide that meaning.
std::vector<settings::SettingInEffect> flowtap_settings_in_effect(const FlowtapSettings& read) {
  const settings::Settings& c = read.config;
  const ListenerLimits& l = read.limits;
  const auto& t = l.processing.templates;
  const TcpIntakeSettings& tcp = read.tcp;
  return {
      {"OrganizationId", c.organization_id},
      {"Port", c.port},
      {"SflowPort", l.sflow_port ? std::to_string(*l.sflow_port) : "(none)"},
      {"AllowedExporters", c.allowed_exporters.empty() ? "(every exporter)" : c.allowed_exporters},
      {"EchoStatements", settings::yes_no(c.echo_statements)},
      {"ExtraFields", settings::yes_no(c.extra_fields)},
      {"StatsSeconds", settings::seconds_text(c.stats_seconds)},
      {"CollectorMetricsPort", c.metrics_port ? std::to_string(*c.metrics_port) : "(none)"},
      {"MetricsHost", c.metrics_host},
      {"InputQueueMiB", mib(l.input_bytes)},
      {"InputQueueMiBPerExporter", mib(l.input_bytes_per_exporter)},
      {"ParkedMiB", mib(l.processing.parked_bytes)},
      {"ParkedMiBPerExporter", mib(l.processing.parked_bytes_per_exporter)},
      {"OutputQueueMiB", mib(l.output_bytes)},
      {"TemplateStoreMiB", mib(t.bytes)},
      {"TemplateStoreMiBPerExporter", mib(t.bytes_per_exporter)},
      {"TemplatesPerExporter", std::to_string(t.templates_per_exporter)},
      {"IpfixTcpPort", tcp.port ? std::to_string(*tcp.port) : "(none)"},
      {"TcpConnections", std::to_string(tcp.connections)},
      {"TcpConnectionsPerExporter", std::to_string(tcp.connections_per_exporter)},
      {"TcpIdleSeconds", settings::seconds_text(tcp.idle_seconds)},
      // Loaded and checked as a start would (the key's mode, the key against the certificate).
      {"IpfixTlsCertFile", or_none(tcp.tls_files.cert)},
      {"IpfixTlsKeyFile", or_none(tcp.tls_files.key)},
      {"IpfixTlsClientCaFile", or_none(tcp.tls_files.client_ca)},
  };
}

int check_flowtap_config(const std::vector<std::string>& args) {
  settings::Problems problems;
  const FlowtapSettings read = read_flowtap_settings(settings::kSettingsFile, problems);
  std::vector<std::string> rest;
  // Each occurrence of the flag is removed, so a repeated one does not reach parse_command_line
  // either.
  std::copy_if(args.begin(), args.end(), std::back_inserter(rest),
               [](const std::string& a) { return a != "--check-config"; });
  // The command line of the unit's ExecStart is checked with the settings: its --port, or the
  // file's Port, must be a port, and its --host an address.
  // A missing Port is a problem already: it is not named twice.
  const bool has_port = read.ini.has(settings::kSection, "Port");
  // With no Port in the file, "0" is passed as the port default in place of the value read.
  const CommandLineResult command_line =
      parse_command_line(rest, has_port ? read.config.port : "0");
  // Three outcomes: a non-zero status is a usage error and becomes a problem; no status means the
  // options can be checked further; a status of 0 adds no problem and skips the address and clash
  // checks.
  if (command_line.exit_status && *command_line.exit_status != 0) {
    problems.add(usage_problem(command_line.stderr_text));
  } else if (!command_line.exit_status) {
    problems.check([&] {
      try {
        // Called only for the exception it may throw; the result is dropped.
        listen_address(command_line.options.host, command_line.options.port);
      } catch (const std::runtime_error& e) {
        throw settings::SettingsError(e.what());
      }
    });
    for (const std::string& clash :
         port_clashes(read, command_line.options.host, command_line.options.port)) {
      problems.add(clash);
    }
  }
  // Warnings are not added to the problems, so on their own they leave the exit status at 0.
  for (const std::string& line : read.warnings) {
    std::fputs(("flowtap: warning: " + line + "\n").c_str(), stderr);
  }
  if (!problems.empty()) {
    for (const std::string& line : problems.lines()) {
      std::fputs(("flowtap: error: " + line + "\n").c_str(), stderr);
    }
    // Returning here keeps standard output empty on failure.
    return 1;
  }
  std::fputs(("flowtap: the settings in effect (" + std::string(settings::kSettingsFile) +
              " in the working folder):\n")
                 .c_str(),
             stdout);
  std::fputs(settings::settings_in_effect_text(read.ini, settings::kSettingsFile,
                                               flowtap_settings_in_effect(read))
                 .c_str(),
             stdout);
  // sFlow shares the host of the main port. Without an sFlow port this is empty, and the closing
  // line names one address.
  const std::string sflow = read.limits.sflow_port
                                ? " and, for sFlow, on " + host_and_port(command_line.options.host,
                                                                         *read.limits.sflow_port)
                                : "";
  std::fputs(("flowtap: the settings are good; it would listen on " +
              host_and_port(command_line.options.host, command_line.options.port) + sflow + "\n")
                 .c_str(),
             stdout);
  return 0;
}

}  // namespace collector
