// The problems found in a settings file. Each check that fails adds its line and the reading goes
// on, so that a check of the file names every problem at once, not only the first.
//
//   Problems problems;
//   problems.check([&] { s.port = file.get(kSection, "Port"); });
//   problems.throw_first();  // at start: the first problem ends the program
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "settings/ini_file.h"

namespace settings {

class Problems {
 public:
  // Runs `check`; a SettingsError or std::invalid_argument it throws becomes a problem.
  template <typename Check>
  void check(Check&& check) {
    try {
      std::forward<Check>(check)();
    } catch (const SettingsError& e) {
      add(e.what());
    } catch (const std::invalid_argument& e) {
      add(e.what());
    }
  }
  void add(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& lines() const { return lines_; }
  bool empty() const { return lines_.empty(); }
  // Throws SettingsError with the first problem, when there is one.
  void throw_first() const {
    if (!lines_.empty()) throw SettingsError(lines_.front());
  }

 private:
  std::vector<std::string> lines_;
};

}  // namespace settings
