// The program's log: records written to standard output as whole lines holding the message
// alone. Records below the threshold (info, or debug with "--debug") are not written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

enum class Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

// One line for the log, at its level, made where it cannot be written yet.
struct LogLine {
  Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

namespace log {

void set_threshold(Level level);
bool enabled(Level level);
void write(Level level, std::string_view message);

inline void debug(std::string_view m) { write(Level::kDebug, m); }
inline void info(std::string_view m) { write(Level::kInfo, m); }
inline void warning(std::string_view m) { write(Level::kWarning, m); }
inline void error(std::string_view m) { write(Level::kError, m); }

inline void write(const std::vector<LogLine>& lines) {
  for (const LogLine& line : lines) write(line.level, line.text);
}

}  // namespace log
}  // namespace common
