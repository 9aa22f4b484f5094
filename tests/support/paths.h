// Where tests find their data and the programs under test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace test_support {

// The project's own test data (copied captures and fixtures).
inline std::filesystem::path testdata_dir() {
  return std::filesystem::path(FLOWTAP_SOURCE_DIR) / "testdata";
}

// The shared captures beside the project, or an empty path when they are not there (a plain
// clone has none).
inline std::filesystem::path shared_captures_dir() {
  const auto dir = std::filesystem::path(FLOWTAP_SOURCE_DIR) / ".." / "shared" / "netflow-captures";
  return std::filesystem::exists(dir) ? dir : std::filesystem::path();
}

// The build directory, where flowtap and flowpost are.
inline std::filesystem::path binary_dir() { return std::filesystem::path(FLOWTAP_BINARY_DIR); }

}  // namespace test_support
