// flowpost --check-config: reads config.ini and every file it names exactly as a start would, and
// says what flowpost would run with (the token as ********), or every problem, one line each. It
// opens nothing for writing and touches neither the database nor the endpoint: the systemd unit
// runs it before each start (ExecStartPre).
#pragma once

#include <vector>

#include "settings/settings_in_effect.h"
#include "uploader/flowpost_settings.h"

namespace uploader {

// The settings flowpost runs with, each with its value in effect; secrets hidden.
std::vector<settings::SettingInEffect> flowpost_settings_in_effect(const FlowpostSettings& read);

// Checks settings::kSettingsFile in the working folder. Prints the settings in effect on standard
// output and returns 0, or each problem on standard error and returns 1; warnings go to standard
// error either way.
int check_flowpost_config();

}  // namespace uploader
