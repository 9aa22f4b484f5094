// flowpost: forwards every stored export to the endpoint and deletes it once accepted.
#include <signal.h>

#include <string>

#include "common/clock.h"
#include "common/console.h"
#include "settings/settings.h"
#include "store/schema.h"
#include "uploader/curl_http_client.h"
#include "uploader/interrupt_watcher.h"
#include "uploader/upload_loop.h"
#include "uploader/upload_options.h"

int main() {
  // A reader of our output that has gone away must not end flowpost, above all not between an
  // acceptance and its deletion: writes then fail quietly.
  signal(SIGPIPE, SIG_IGN);
  settings::Settings config;
  uploader::UploadOptions options;
  try {
    const auto file = settings::IniFile::read(settings::kSettingsFile);
    config = settings::read_uploader_settings(file);
    options = uploader::read_upload_options(file);
  } catch (const settings::SettingsError& e) {
    console::err(std::string("flowpost: error: ") + e.what());
    return 1;
  }
  try {
    uploader::CurlHttpClient http(config.ca_file, {.max_connections = options.concurrency});
    uploader::RealSleeper sleeper;
    uploader::FailureReport failures(common::system_clock(), [](const std::string& line) { console::err(line); });
    uploader::Uploader uploader(config, options, store::kDatabaseFile, http, sleeper, failures);
    uploader.claim_database();
    // An interrupt ends the requests in flight (their exports stay), deletes the acceptances
    // already received, and ends flowpost with status 0.
    uploader::InterruptWatcher watcher([&] {
      uploader.stop();
      sleeper.wake();
    });
    while (!uploader.stopped()) uploader.run_pass();
    failures.flush();
    return 0;
  } catch (const std::exception& e) {
    console::err(std::string("flowpost: error: ") + e.what());
    return 1;
  }
}
