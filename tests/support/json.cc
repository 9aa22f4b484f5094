/*
 * Turns a JSON text into a tree of Json values by recursive descent and looks members up by key.
 * parse_json() hands the text to a Parser, whose value() picks a branch by the next character and
 * calls itself for what arrays and objects hold. All the parsing methods share one position, which
 * only moves forward.
 */
#include "tests/support/json.h"

#include <stdexcept>

namespace test_support {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json document() {
    Json v = value();
    ws();
    // A second value, as in "1 2", is an error, while blanks at the end are not.
    if (i_ != s_.size()) fail("trailing text");
    return v;
  }

 private:
  [[noreturn]] void fail(const char* what) {
    throw std::runtime_error(std::string("JSON: ") + what + " at " + std::to_string(i_));
  }
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  // Blanks are skipped even without a match, but the character itself is consumed only when it is
  // c.
  bool take(char c) {
    ws();
    if (i_ < s_.size() && s_[i_] == c) return ++i_, true;
    return false;
  }
  void expect(char c) {
    if (!take(c)) fail("unexpected character");
  }
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  Json value() {
    ws();
    if (i_ >= s_.size()) fail("unexpected end");
    Json v;
    const char c = s_[i_];
    if (c == '{') {
      v.type = Json::Type::kObject;
      ++i_;
      // An empty object returns here, since the loop below demands a key.
      if (take('}')) return v;
      do {
        ws();
        std::string key = string();
        expect(':');
        v.members.push_back(Json::Member{std::move(key), value()});
      } while (take(','));
      expect('}');
    } else if (c == '[') {
      v.type = Json::Type::kArray;
      ++i_;
      if (take(']')) return v;
      do v.items.push_back(value());
      while (take(','));
      expect(']');
    } else if (c == '"') {
      v.type = Json::Type::kString;
      v.text = string();
    } else if (literal("null")) {
    } else if (literal("true") || literal("false")) {
      v.type = Json::Type::kBool;
      // Both words end in e, but only true has a u before it.
      v.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
    } else {
      v.type = Json::Type::kNumber;
      const std::size_t start = i_;
      while (i_ < s_.size() &&
             std::string_view("+-.0123456789eE").find(s_[i_]) != std::string_view::npos)
        ++i_;
      if (start == i_) fail("unexpected character");
      // The number stays as its text, so no digit is lost to rounding.
      v.text = std::string(s_.substr(start, i_ - start));
    }
    return v;
  }

  // Code point 0xE9, for example, takes two bytes: 0xC0 | 3 is 0xC3, and 0x80 | 0x29 is 0xA9.
  void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  unsigned hex4() {
    if (i_ + 4 > s_.size()) fail("short \\u escape");
    const unsigned v = std::stoul(std::string(s_.substr(i_, 4)), nullptr, 16);
    i_ += 4;
    return v;
  }

  // The position must be on the opening quote, as no blanks are skipped here; it ends just after
  // the closing one.
  std::string string() {
    if (i_ >= s_.size() || s_[i_] != '"') fail("expected a string");
    ++i_;
    std::string out;
    while (i_ < s_.size() && s_[i_] != '"') {
      char c = s_[i_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (i_ >= s_.size()) fail("unterminated escape");
      c = s_[i_++];
      switch (c) {
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && literal("\\u")) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // Quote, backslash and slash stand for themselves, as does any other character not
          // listed.
          out.push_back(c);
      }
    }
    if (i_ >= s_.size()) fail("unterminated string");
    ++i_;
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

bool Json::has(const std::string& key) const {
  for (const auto& m : members) {
    if (m.first == key) return true;
  }
  return false;
}

const Json& Json::operator[](const std::string& key) const {
  // When a key is repeated, the member that came first in the text is returned.
  for (const auto& m : members) {
    if (m.first == key) return m.second;
  }
  throw std::runtime_error("JSON: no member " + key);
}

Json parse_json(std::string_view text) { return Parser(text).document(); }

}  // namespace test_support
