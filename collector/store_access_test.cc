#include "collector/store_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace collector {
namespace {

// Judged for a user that owns nothing here: the files of the test's own user (root in CI) are
// as a root run by hand leaves them.
TEST(StoreAccess, NamesTheFileAnotherUserOwns) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "db";
  std::filesystem::create_directory(folder);
  const std::string db = (folder / "pythonsqlite.db").string();
  constexpr uid_t kService = 54321;
  constexpr gid_t kGroup = 54321;
  chmod(folder.c_str(), 0777);
  EXPECT_EQ(unwritable_store(db, kService, kGroup), "");  // nothing there yet but the folder
  std::ofstream(db) << "x";
  chmod(db.c_str(), 0644);
  const std::string why = unwritable_store(db, kService, kGroup);
  EXPECT_EQ(why.rfind("flowtap cannot write " + db + ": it belongs to ", 0), 0u) << why;
  EXPECT_NE(why.find("flowtap runs as uid 54321"), std::string::npos) << why;
  EXPECT_NE(why.find("chown -R uid 54321: " + folder.string()), std::string::npos) << why;
  chmod(db.c_str(), 0666);
  EXPECT_EQ(unwritable_store(db, kService, kGroup), "");
  std::ofstream(db + "-wal") << "x";
  chmod((db + "-wal").c_str(), 0600);
  EXPECT_NE(unwritable_store(db, kService, kGroup).find("cannot write " + db + "-wal:"),
            std::string::npos);
  chmod(folder.c_str(), 0755);
  EXPECT_NE(unwritable_store(db, kService, kGroup).find("cannot write " + folder.string() + ":"),
            std::string::npos);
  EXPECT_EQ(unwritable_store(db, 0, 0), "");  // root writes everything
}

}  // namespace
}  // namespace collector
