// flowpost's settings: the file read into what flowpost runs with, every value checked before
// anything starts, so that a setting that cannot work ends the program at once instead of failing
// every request later. The same reading serves --check-config.
//
//   settings::Problems problems;
//   FlowpostSettings s = read_flowpost_settings(settings::kSettingsFile, problems);
//   for (const std::string& line : problems.lines()) ...  // one line per problem
#pragma once

#include <string>
#include <vector>

#include "settings/ini_file.h"
#include "settings/problems.h"
#include "settings/settings.h"
#include "uploader/upload_options.h"

namespace uploader {

struct FlowpostSettings {
  settings::Settings config;
  UploadOptions options;
  // About keys no program reads, and an http:// EndPoint to a host other than this one.
  std::vector<std::string> warnings;
  settings::IniFile ini;  // the file as read, for where each setting came from
};

// Reads `file` and checks, besides each value's form: EndPoint is an http:// or https:// URL
// with a host, or a usable kafka:// or kafkas:// one; an HTTP EndPoint has a non-empty
// AuthToken; CaFile and KafkaConfigFile, when set, can be read (and the latter's lines are
// properties). Every problem goes to `problems`, one line each; reads no more than the files.
FlowpostSettings read_flowpost_settings(const std::string& file, settings::Problems& problems);

}  // namespace uploader
