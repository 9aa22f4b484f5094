// A text as a JSON string in pure ASCII: a quotation mark and a backslash escaped, \b \f \n
// \r \t, every other character outside printable ASCII as \u and four lower-case hex digits
// (a UTF-16 pair above U+FFFF). Invalid UTF-8 reads as U+FFFD. Used by every JSON writer.
#pragma once

#include <string>
#include <string_view>

namespace json {

void append_string(std::string& out, std::string_view text);

}  // namespace json
