// flowtap --check-config: reads config.ini and the command line exactly as a start would, and
// says what flowtap would run with, or every problem, one line each. It opens nothing for
// writing and binds no port: the systemd unit runs it before each start (ExecStartPre).
//
//   if (wants_check_config(args)) return check_flowtap_config(args);
#pragma once

#include <string>
#include <vector>

#include "collector/command_line.h"
#include "collector/listener_settings.h"
#include "settings/settings_in_effect.h"

namespace collector {

// True when `args` (without the program's name) hold --check-config.
bool wants_check_config(const std::vector<std::string>& args);

// The settings flowtap runs with, each with its value in effect.
std::vector<settings::SettingInEffect> flowtap_settings_in_effect(const FlowtapSettings& read);

// Checks settings::kSettingsFile in the working folder and `args`. Prints the settings in effect
// on standard output and returns 0, or prints each problem on standard error and returns 1;
// warnings go to standard error either way.
int check_flowtap_config(const std::vector<std::string>& args);

}  // namespace collector
