// The lines a test's code writes through console::, kept in place of being written, so a test
// reads them without redirecting the process's standard output.
//
//   test_support::ConsoleLines lines;
//   DbHelper::create_connection(missing);
//   EXPECT_EQ(lines.take_out(), "unable to open database file\n");
#pragma once

#include <mutex>
#include <string>

namespace test_support {

// Only one at a time; while it lives, nothing written through console:: reaches the terminal.
class ConsoleLines {
 public:
  ConsoleLines();
  ~ConsoleLines();  // lines go to the standard streams again
  ConsoleLines(const ConsoleLines&) = delete;
  ConsoleLines& operator=(const ConsoleLines&) = delete;

  // The standard output lines written since the last take, each with its line break; clears them.
  std::string take_out();
  // The same for standard error.
  std::string take_err();

 private:
  std::mutex mutex_;
  std::string out_;
  std::string err_;
};

}  // namespace test_support
