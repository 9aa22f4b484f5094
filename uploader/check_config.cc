/*
 * Reads the settings through read_flowpost_settings, as data for two uses: a list of names and
 * effective values, and a verdict for the command line. The check prints warnings first, then
 * either the problems or the list followed by the endpoint. Values that may carry secrets are
 * masked while the list is built, so the printing code never handles them in clear, and the
 * endpoint in the last line is masked again from the raw setting.
 */
#include "uploader/check_config.h"

#include <cstdio>
#include <string>

#include "transport/endpoint_url.h"

namespace uploader {

std::vector<settings::SettingInEffect> flowpost_settings_in_effect(const FlowpostSettings& read) {
  const settings::Settings& c = read.config;
  const UploadOptions& o = read.options;
  const auto or_none = [](const std::string& text, const char* none) {
    return text.empty() ? std::string(none) : text;
  };
  // Empty values get a text in brackets, so that a setting left out still shows what applies. An
  // empty ClientKeyFile reads differently once ClientCertFile is set, because the key is then
  // looked for in that file. UploadBufferMiB is turned back from bytes by whole division.
  return {
      {"OrganizationId", c.organization_id},
      {"Port", c.port},
      {"EndPoint", transport::masked_url(c.end_point)},
      {"AuthToken", c.auth_token.empty() ? "(none)" : settings::kHidden},
      {"CaFile", or_none(c.ca_file, "(the system's authorities)")},
      {"KafkaConfigFile", or_none(o.kafka_config_file, "(none)")},
      {"Proxy", o.proxy.empty() ? "(none)" : transport::masked_url(o.proxy)},
      {"NoProxy", or_none(o.no_proxy, "(none)")},
      {"ClientCertFile", or_none(o.client_cert_file, "(none)")},
      {"ClientKeyFile",
       or_none(o.client_key_file, o.client_cert_file.empty() ? "(none)" : "(in ClientCertFile)")},
      {"Concurrency",
       o.concurrency == kAdaptiveConcurrency ? "adaptive" : std::to_string(o.concurrency)},
      {"MaxConcurrency", std::to_string(o.max_concurrency)},
      {"RequestTimeoutSeconds", std::to_string(o.request_seconds)},
      {"MaxRejections", std::to_string(o.max_rejections)},
      {"UploadBufferMiB", std::to_string(o.buffer_bytes / kMiB)},
      {"Compression", o.compression},
      {"EchoPayloads", settings::yes_no(o.echo_payloads)},
      {"ExtraFields", settings::yes_no(c.extra_fields)},
      {"StatsSeconds", settings::seconds_text(c.stats_seconds)},
      {"UploaderMetricsPort", c.metrics_port ? std::to_string(*c.metrics_port) : "(none)"},
      {"MetricsHost", c.metrics_host},
  };
}

int check_flowpost_config() {
  settings::Problems problems;
  const FlowpostSettings read = read_flowpost_settings(settings::kSettingsFile, problems);
  for (const std::string& line : read.warnings) {
    std::fputs(("flowpost: warning: " + line + "\n").c_str(), stderr);
  }
  if (!problems.empty()) {
    for (const std::string& line : problems.lines()) {
      std::fputs(("flowpost: error: " + line + "\n").c_str(), stderr);
    }
    // Leaving here keeps standard output empty whenever there is a problem.
    return 1;
  }
  std::fputs(("flowpost: the settings in effect (" + std::string(settings::kSettingsFile) +
              " in the working folder):\n")
                 .c_str(),
             stdout);
  std::fputs(settings::settings_in_effect_text(read.ini, settings::kSettingsFile,
                                               flowpost_settings_in_effect(read))
                 .c_str(),
             stdout);
  std::fputs(("flowpost: the settings are good; it would send to " +
              transport::masked_url(read.config.end_point) + "\n")
                 .c_str(),
             stdout);
  return 0;
}

}  // namespace uploader
