/*
 * Turns a flowtap configuration file into the settings the collector runs with, gathering problems
 * in a list instead of ending at the first. The file is parsed first, since the other steps work
 * from its result. Queue, parking and template limits then pass through one table that maps each
 * key to the field it fills, and are checked against each other once all are in.
 */
#include "collector/listener_settings.h"

#include <stdexcept>

#include "settings/known_keys.h"
#include "settings/setting_values.h"

namespace collector {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kMost = 1u << 20;

// The order of the tests matters: at most seven characters, all digits, means std::stoull can
// neither fail nor overflow. "1048576" passes, "1048577" is above kMost, and "00000005" is refused
// for its length.
std::size_t number(const std::string& key, const std::string& text) {
  if (text.empty() || text.size() > 7 ||
      text.find_first_not_of("0123456789") != std::string::npos || std::stoull(text) == 0 ||
      std::stoull(text) > kMost) {
    throw std::invalid_argument(key + " must be a whole number from 1 to " + std::to_string(kMost) +
                                ", not '" + text + "'");
  }
  return static_cast<std::size_t>(std::stoull(text));
}

}  // namespace

ListenerLimits listener_limits(const std::map<std::string, std::string>& entries) {
  ListenerLimits limits;
  const std::map<std::string, std::size_t*> mib{
      {"InputQueueMiB", &limits.input_bytes},
      {"InputQueueMiBPerExporter", &limits.input_bytes_per_exporter},
      {"ParkedMiB", &limits.processing.parked_bytes},
      {"ParkedMiBPerExporter", &limits.processing.parked_bytes_per_exporter},
      {"OutputQueueMiB", &limits.output_bytes},
      {"TemplateStoreMiB", &limits.processing.templates.bytes},
      {"TemplateStoreMiBPerExporter", &limits.processing.templates.bytes_per_exporter},
  };
  for (const auto& [key, text] : entries) {
    if (key == "TemplatesPerExporter") {
      limits.processing.templates.templates_per_exporter = number(key, text);
    } else if (const auto field = mib.find(key); field != mib.end()) {
      *field->second = number(key, text) * kMiB;
    } else {
      throw std::invalid_argument("no such limit: " + key);
    }
  }
  // Runs after the loop, so defaults count too: lowering only a total below its per-exporter
  // default is refused. Equal values pass.
  const auto share = [](const char* part, std::size_t a, const char* whole, std::size_t b) {
    if (a > b) throw std::invalid_argument(std::string(part) + " is larger than " + whole);
  };
  share("InputQueueMiBPerExporter", limits.input_bytes_per_exporter, "InputQueueMiB",
        limits.input_bytes);
  share("ParkedMiBPerExporter", limits.processing.parked_bytes_per_exporter, "ParkedMiB",
        limits.processing.parked_bytes);
  share("TemplateStoreMiBPerExporter", limits.processing.templates.bytes_per_exporter,
        "TemplateStoreMiB", limits.processing.templates.bytes);
  return limits;
}

std::optional<std::uint16_t> sflow_port_setting(const settings::IniFile& ini) {
  return settings::read_port(ini, "SflowPort");
}

FlowtapSettings read_flowtap_settings(const std::string& file, settings::Problems& problems) {
  FlowtapSettings read;
  try {
    read.ini = settings::IniFile::read(file);
  } catch (const settings::SettingsError& e) {
    problems.add(e.what());
    // Nothing else can be read without the file, so the caller gets default settings and the
    // problem.
    return read;
  }
  read.config = settings::read_collector_settings(read.ini, problems);
  const auto named = [&](auto&& step) {
    problems.check([&] {
      // Limit and exporter errors don't say which file they came from, so the path is put in front
      // here.
      try {
        step();
      } catch (const std::invalid_argument& e) {
        throw settings::SettingsError(file + ": " + e.what());
      }
    });
  };
  named([&] { read.limits = listener_limits(read.config.limits); });
  // Must follow the limits step, whose assignment replaces the whole struct and would undo this.
  read.limits.processing.decoding.keep_extra = read.config.extra_fields;
  problems.check([&] { read.limits.sflow_port = sflow_port_setting(read.ini); });
  named([&] { read.allowed = ExporterFilter::parse(read.config.allowed_exporters); });
  problems.check([&] { read.tcp = read_tcp_settings(read.ini); });
  read.warnings = settings::unknown_key_warnings(read.ini);
  return read;
}

FlowtapSettings read_flowtap_settings(const std::string& file) {
  settings::Problems problems;
  FlowtapSettings read = read_flowtap_settings(file, problems);
  problems.throw_first();
  return read;
}

}  // namespace collector
