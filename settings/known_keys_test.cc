#include "settings/known_keys.h"

#include <gtest/gtest.h>

namespace settings {
namespace {

// A key of either program is known in any letter case, limits included; a misspelled one, and
// one of another section's, are not taken for a DEFAULT key.
TEST(KnownKeys, WarnsOncePerKeyThatNoProgramReads) {
  const IniFile file = IniFile::parse(
      "[DEFAULT]\n"
      "organizationid = 1\nPort = 2055\nEndPoint = https://x\nAuthToken = t\n"
      "AllowedExporter = 10.0.0.0/8\nInputQueueMiB = 8\nECHOPAYLOADS = no\nExtraFields = all\n"
      "Concurency = 4\n"
      "[other]\nwhatever = 1\n",
      "config.ini");
  const std::vector<std::string> expected = {
      "config.ini: unknown key 'allowedexporter' is ignored (misspelled?)",
      "config.ini: unknown key 'concurency' is ignored (misspelled?)"};
  EXPECT_EQ(unknown_key_warnings(file), expected);
  EXPECT_TRUE(unknown_key_warnings(IniFile::parse("[DEFAULT]\nPort = 1\n", "config.ini")).empty());
}

}  // namespace
}  // namespace settings
