/*
 * Collects console lines in one buffer per stream, both under one mutex, until a test takes them.
 */
#include "tests/support/console_lines.h"

#include <utility>

#include "common/console.h"

namespace test_support {

ConsoleLines::ConsoleLines() {
  console::set_sink([this](console::Stream stream, std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string& to = stream == console::Stream::kOut ? out_ : err_;
    to.append(line).push_back('\n');
  });
}

// The sink holds this object's address, so it must go before the buffers do.
ConsoleLines::~ConsoleLines() { console::set_sink(nullptr); }

std::string ConsoleLines::take_out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(out_, {});
}

std::string ConsoleLines::take_err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(err_, {});
}

}  // namespace test_support
