// UTF-8 decoding that never fails: each invalid sequence reads as U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point at `pos` and advances `pos` past it. An invalid or truncated sequence
// (overlong forms, surrogates and values above U+10FFFF included) yields kReplacement and
// advances by the longest prefix that could have started a valid sequence (at least one byte).
char32_t next_code_point(std::string_view text, std::size_t& pos);

// True when `text` is entirely valid UTF-8.
bool is_valid(std::string_view text);

// `text` with each invalid sequence replaced by U+FFFD.
std::string repaired(std::string_view text);

}  // namespace utf8
