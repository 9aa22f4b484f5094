#include "settings/ini_file.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <set>
#include <utility>

#include "common/utf8.h"
#include "settings/settings_file.h"

namespace settings {
namespace {

constexpr int kMaxExpansionDepth = 10;
// Lines that are not entries named in the error; the rest are counted.
constexpr std::size_t kNamedBadLines = 5;
// How much of such a line the error shows.
constexpr std::size_t kShownLineBytes = 80;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v' || c == '\r'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for most negative values,
  // which bytes of non-ASCII text can be as plain char.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::size_t indent_of(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  return i;
}

// Empty lines inside the text are kept so that line numbers in messages stay right; a final
// newline adds no extra line. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Quotes a file line for an error message the way a reader of the message expects: 'text'.
// Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) on "'" + std::string(s).
std::string quoted(std::string_view s) {
  std::string q;
  q.reserve(s.size() + 2);
  q.append(1, '\'').append(s).append(1, '\'');
  return q;
}

// The start of a long line, cut at a character's boundary, with "..." for the rest.
std::string_view shortened_view(std::string_view s) {
  if (s.size() <= kShownLineBytes) return s;
  std::size_t end = kShownLineBytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

// Control characters and those that reorder or break a terminal's line, as \xNN or \uNNNN: a
// line of garbage shown in a message must not act on the terminal that shows it.
std::string visible(std::string_view s) {
  std::string out;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = utf8::next_code_point(s, pos);
    const bool hidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
                        (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (!hidden) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    char code[8];
    std::snprintf(code, sizeof code, c <= 0xFF ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c));
    out += code;
  }
  return out;
}

std::string shortened(std::string_view s) {
  const std::string_view start = shortened_view(s);
  return visible(start) + (start.size() == s.size() ? "" : "...");
}

// The state of one read: where entries go and which continuation lines they take.
class Reader {
 public:
  explicit Reader(std::string file_name) : file_name_(std::move(file_name)) {}

  // The order of the tests decides what a line is. Comments are dropped before the continuation
  // test, so an indented '#' line within a value neither joins nor ends it. Continuations come
  // before headers, so an indented "[x]" under an entry is value text.
  void line(std::size_t number, std::string_view raw) {
    const std::string_view value = strip(raw);
    if (value.empty()) {
      // Blank lines belong to a value only if a continuation follows; trailing ones are cut.
      if (current_ != nullptr && !entry_.empty()) (*current_)[entry_].append("\n");
      return;
    }
    if (value.front() == '#' || value.front() == ';') return;
    const std::size_t indent = indent_of(raw);
    if (current_ != nullptr && !entry_.empty() && indent > entry_indent_) {
      (*current_)[entry_].append("\n").append(value);
      return;
    }
    // Has to run before header or entry moves on, as it trims the entry that is still current.
    trim_value();
    entry_indent_ = indent;
    if (header(number, value)) return;
    entry(number, raw, value);
  }

  std::map<std::string, std::map<std::string, std::string>> finish() {
    trim_value();
    if (bad_count_ > kNamedBadLines) {
      bad_lines_ += "\n\t(and " + std::to_string(bad_count_ - kNamedBadLines) + " more lines)";
    }
    if (!bad_lines_.empty()) {
      throw SettingsError("Source contains parsing errors: " + quoted(file_name_) + bad_lines_);
    }
    return std::move(sections_);
  }

 private:
  bool header(std::size_t number, std::string_view value) {
    if (value.front() != '[') return false;
    const std::size_t close = value.find(']');
    // A close at 1 is "[]": with no name it is not a header, and the line goes on to entry.
    if (close == std::string_view::npos || close < 2) return false;
    const std::string name(value.substr(1, close - 1));
    // Only DEFAULT may open more than once; its later entries go into the same map.
    if (name != "DEFAULT" && sections_.count(name) != 0) {
      throw SettingsError("While reading from " + quoted(file_name_) + " [line " +
                          std::to_string(number) + "]: section " + quoted(name) +
                          " already exists");
    }
    section_ = name;
    current_ = &sections_[name];
    // No entry is open now, so an indented line right below the header starts one instead of
    // continuing a value.
    entry_.clear();
    return true;
  }

  void entry(std::size_t number, std::string_view raw, std::string_view value) {
    if (current_ == nullptr) {
      // One line, shortened and with its control characters shown, as for other bad lines.
      throw SettingsError(file_name_ + ": line " + std::to_string(number) +
                          ": no [section] header before " + quoted(shortened(raw)));
    }
    const std::size_t sep = value.find_first_of("=:");
    const std::string_view name = sep == std::string_view::npos ? "" : strip(value.substr(0, sep));
    if (name.empty()) {
      // The first lines are named, the rest counted: a file of garbage gives a message of a few
      // lines, not one of its size.
      if (++bad_count_ <= kNamedBadLines) {
        bad_lines_ += "\n\t[line " + std::to_string(number) + "]: " + quoted(shortened(raw));
      }
      entry_.clear();
      return;
    }
    std::string key = lower(name);
    if (!added_.insert({section_, key}).second) {
      throw SettingsError("While reading from " + quoted(file_name_) + " [line " +
                          std::to_string(number) + "]: option " + quoted(key) + " in section " +
                          quoted(section_) + " already exists");
    }
    (*current_)[key] = std::string(strip(value.substr(sep + 1)));
    entry_ = std::move(key);
  }

  // Drops the blank lines that ended the value being read.
  void trim_value() {
    if (current_ == nullptr || entry_.empty()) return;
    std::string& v = (*current_)[entry_];
    while (!v.empty() && (v.back() == '\n' || is_blank(v.back()))) v.pop_back();
  }

  std::string file_name_;
  std::map<std::string, std::map<std::string, std::string>> sections_;
  std::set<std::pair<std::string, std::string>> added_;
  std::map<std::string, std::string>* current_ = nullptr;  // into sections_ (map nodes stay put)
  std::string section_;
  std::string entry_;  // lower-cased name of the entry that continuation lines extend
  std::size_t entry_indent_ = 0;
  std::string bad_lines_;
  std::size_t bad_count_ = 0;
};

}  // namespace

IniFile IniFile::read(const std::string& path) { return parse(read_settings_text(path), path); }

IniFile IniFile::parse(std::string_view text, const std::string& file_name) {
  if (!utf8::is_valid(text)) {
    throw SettingsError(quoted(file_name) + " is not valid UTF-8 text");
  }
  // Editors on Windows often start a UTF-8 file with a byte order mark; it is not content.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  Reader reader(file_name);
  const auto lines = split_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].size() > kMaxLineBytes) {
      throw SettingsError(file_name + ": line " + std::to_string(i + 1) + " is " +
                          std::to_string(lines[i].size()) + " bytes long, more than the " +
                          std::to_string(kMaxLineBytes) + " a settings line may have");
    }
    reader.line(i + 1, lines[i]);
  }
  IniFile file;
  file.sections_ = reader.finish();
  file.file_name_ = file_name;
  return file;
}

// Section names must match exactly, while the key is lowered as it was when stored.
std::string IniFile::get(const std::string& section, std::string_view key) const {
  const auto s = sections_.find(section);
  const std::string name = lower(key);
  if (s == sections_.end() || s->second.count(name) == 0) {
    throw SettingsError("No option " + quoted(key) + " in section " + quoted(section) + " of " +
                        file_name_);
  }
  return expand(s->second, section, key, s->second.at(name), 1);
}

// Looks for the name alone: get can still throw when the value holds a bad reference.
bool IniFile::has(const std::string& section, std::string_view key) const {
  const auto s = sections_.find(section);
  return s != sections_.end() && s->second.count(lower(key)) != 0;
}

// Sorted and in lower case, as the map holds them; empty for an unknown section.
std::vector<std::string> IniFile::keys(const std::string& section) const {
  std::vector<std::string> names;
  const auto s = sections_.find(section);
  if (s == sections_.end()) return names;
  for (const auto& [name, value] : s->second) names.push_back(name);
  return names;
}

// Copies text up to each '%', then handles "%%" or a reference. With dir = /var, "%(dir)s/x" has
// its ')' at 5, so the name is the 3 characters from 2 and the scan goes on at 7, giving "/var/x".
std::string IniFile::expand(const Entries& entries, const std::string& section,
                            std::string_view key, const std::string& raw, int depth) const {
  if (depth > kMaxExpansionDepth) {
    throw SettingsError("Recursion limit exceeded in value substitution: option " + quoted(key) +
                        " in section " + quoted(section));
  }
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t percent = raw.find('%', pos);
    out.append(raw, pos, percent == std::string::npos ? std::string::npos : percent - pos);
    if (percent == std::string::npos) break;
    // A '%' at the very end yields a null character here and so falls to the error below.
    const char next = percent + 1 < raw.size() ? raw[percent + 1] : '\0';
    if (next == '%') {
      out.push_back('%');
      pos = percent + 2;
      continue;
    }
    const std::size_t close = next == '(' ? raw.find(')', percent + 2) : std::string::npos;
    if (close == std::string::npos || close == percent + 2 || close + 1 >= raw.size() ||
        raw[close + 1] != 's') {
      throw SettingsError("Bad value substitution in option " + quoted(key) + " in section " +
                          quoted(section) + ": '%' must be followed by '%' or '(name)s', found " +
                          quoted(raw.substr(percent)));
    }
    const std::string ref = lower(std::string_view(raw).substr(percent + 2, close - percent - 2));
    const auto found = entries.find(ref);
    if (found == entries.end()) {
      throw SettingsError("Bad value substitution: option " + quoted(key) + " in section " +
                          quoted(section) + " refers to a missing option " + quoted(ref));
    }
    // A value without '%' is copied straight in and uses up no level of depth.
    out += found->second.find('%') == std::string::npos
               ? found->second
               : expand(entries, section, ref, found->second, depth + 1);
    pos = close + 2;
  }
  return out;
}

}  // namespace settings
