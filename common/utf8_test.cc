/*
 * Checks the decoder through literal byte sequences, both by the repaired text and by the code
 * points and position it yields. The number of U+FFFD expected for a bad sequence pins down how
 * many bytes the decoder skips at a time.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

namespace {

struct RepairCase {
  const char* name;
  std::string input;
  std::string repaired;
};

TEST(Utf8, RepairsEachInvalidSequenceAndKeepsValidText) {
  const std::string fffd = "\xEF\xBF\xBD";
  const RepairCase cases[] = {
      {"ascii", "abc", "abc"},
      {"two byte", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"stray continuation", "a\x80z", "a" + fffd + "z"},
      {"overlong slash", "\xC0\xAF", fffd + fffd},
      {"surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"truncated at end", "ab\xE2\x82", "ab" + fffd},
      {"truncated then ascii", "\xE2\x82x", fffd + "x"},
      {"replacement char itself", fffd, fffd},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8::repaired(c.input), c.repaired) << c.name;
    // Text counts as valid exactly when repair leaves it unchanged, which includes text that
    // already holds U+FFFD.
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.repaired) << c.name;
  }
}

TEST(Utf8, DecodesCodePoints) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(utf8::next_code_point(text, pos), U'a');
  EXPECT_EQ(utf8::next_code_point(text, pos), U'\u00e9');
  EXPECT_EQ(utf8::next_code_point(text, pos), U'\U0001F600');
  // The characters take 1, 2 and 4 bytes, so the position ends at 7.
  EXPECT_EQ(pos, text.size());
}

}  // namespace
