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

// A file of thousands of misspelled keys names the first twenty and counts the rest in one line.
TEST(KnownKeys, WarningsAreBoundedAndTheRestCounted) {
  const auto warnings_for = [](int unknown) {
    std::string text = "[DEFAULT]\nPort = 1\n";
    for (int i = 0; i < unknown; ++i) text += "k" + std::to_string(100000 + i) + " = 1\n";
    return unknown_key_warnings(IniFile::parse(text, "config.ini"));
  };
  EXPECT_EQ(warnings_for(20).size(), 20u);
  EXPECT_EQ(warnings_for(20).back(), "config.ini: unknown key 'k100019' is ignored (misspelled?)");
  const std::vector<std::string> many = warnings_for(200000);
  ASSERT_EQ(many.size(), 21u);
  EXPECT_EQ(many[19], "config.ini: unknown key 'k100019' is ignored (misspelled?)");
  EXPECT_EQ(many[20], "config.ini: 199980 more unknown keys are ignored");
}

}  // namespace
}  // namespace settings
