/*
 * Creates a uniquely named folder and deletes its whole tree on destruction, ignoring errors so
 * that the destructor does not throw for them.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "flowtap-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // mkdtemp has replaced the Xs in place, so `pattern` now holds the real name.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_support
