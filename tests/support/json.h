// A small JSON reader for tests: reference decodings and the bodies that flowpost sends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

struct Json {
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };
  Type type = Type::kNull;
  bool boolean = false;
  std::string text;  // a string's value, or a number as written
  std::vector<Json> items;
  // An object's members in document order. A named type rather than std::pair, which may not
  // hold the incomplete Json (clang's library checks).
  struct Member;
  std::vector<Member> members;

  bool has(const std::string& key) const;
  const Json& operator[](const std::string& key) const;  // throws when absent
  const Json& operator[](std::size_t i) const { return items.at(i); }
  std::int64_t integer() const { return std::stoll(text); }
  double number() const { return std::stod(text); }
};

struct Json::Member {
  std::string first;  // the key
  Json second;        // the value
};

// Parses one JSON document; throws std::runtime_error on malformed text.
Json parse_json(std::string_view text);

}  // namespace test_support
