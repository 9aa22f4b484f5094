// The collector's log: records written to standard output as whole lines holding the message
// alone. Records below the threshold (info, or debug with "--debug") are not written.
#pragma once

#include <string_view>

namespace collector {

enum class Level { kDebug = 10, kInfo = 20, kWarning = 30, kError = 40 };

namespace log {

void set_threshold(Level level);
bool enabled(Level level);
void write(Level level, std::string_view message);

inline void debug(std::string_view m) { write(Level::kDebug, m); }
inline void info(std::string_view m) { write(Level::kInfo, m); }
inline void warning(std::string_view m) { write(Level::kWarning, m); }
inline void error(std::string_view m) { write(Level::kError, m); }

}  // namespace log
}  // namespace collector
