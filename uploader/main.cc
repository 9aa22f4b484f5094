// flowpost: forwards every stored export to the endpoint and deletes it once accepted.
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/console.h"
#include "settings/settings.h"
#include "store/schema.h"
#include "uploader/curl_http_client.h"
#include "uploader/upload_loop.h"

namespace {

// An interrupt ends flowpost at once, wherever it is; a deletion not yet committed is rolled
// back by SQLite when the database is next opened.
void end_now(int) { _exit(0); }

}  // namespace

int main() {
  struct sigaction action {};
  action.sa_handler = end_now;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  settings::Settings config;
  try {
    config = settings::read_uploader_settings(settings::IniFile::read(settings::kSettingsFile));
  } catch (const settings::SettingsError& e) {
    console::err(std::string("flowpost: error: ") + e.what());
    return 1;
  }
  try {
    uploader::CurlHttpClient http(config.ca_file);
    uploader::RealSleeper sleeper;
    uploader::Uploader uploader(config, store::kDatabaseFile, http, sleeper);
    for (;;) uploader.run_pass();
  } catch (const std::exception& e) {
    console::err(std::string("flowpost: error: ") + e.what());
    return 1;
  }
}
