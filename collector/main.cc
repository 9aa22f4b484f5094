// flowtap: receives NetFlow exports over UDP and keeps every flow in the local flow store.
#include <cstdio>
#include <string>
#include <vector>

#include "collector/command_line.h"
#include "collector/export_loop.h"
#include "collector/export_stream.h"
#include "collector/interrupt_watcher.h"
#include "collector/logger.h"
#include "common/console.h"
#include "settings/settings.h"
#include "store/db_helper.h"
#include "store/schema.h"

namespace {

int run(int argc, char** argv) {
  using namespace collector;
  settings::Settings config;
  try {
    config = settings::read_collector_settings(settings::IniFile::read(settings::kSettingsFile));
  } catch (const settings::SettingsError& e) {
    console::err(std::string("flowtap: error: ") + e.what());
    return 1;
  }
  const CommandLineResult command_line =
      parse_command_line(std::vector<std::string>(argv + 1, argv + argc), config.port);
  std::fputs(command_line.stdout_text.c_str(), stdout);
  std::fputs(command_line.stderr_text.c_str(), stderr);
  if (command_line.exit_status) return *command_line.exit_status;
  const CommandLine& options = command_line.options;
  log::set_threshold(options.debug ? Level::kDebug : Level::kInfo);

  // From here on an interrupt ends the program in order, with status 0.
  InterruptWatcher interrupts;
  if (store::Connection conn = store::DbHelper::create_connection(store::kDatabaseFile)) {
    store::DbHelper::create_db_schema(conn.get());
  }
  int status = 0;
  if (!interrupts.interrupted()) {
    ExportStream stream(options.host, options.port);
    try {
      run_export_loop(stream, interrupts, store::kDatabaseFile, config.organization_id);
    } catch (const std::exception& e) {
      stream.close();
      console::err(std::string("flowtap: error: ") + e.what());
      status = 1;
    }
  }
  if (status == 0) log::info("Received KeyboardInterrupt, passing through");
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
