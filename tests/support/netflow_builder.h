// Builds NetFlow datagrams for tests, flowset by flowset.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

namespace test_support {

void put16(std::string& s, unsigned v);
void put32(std::string& s, std::uint32_t v);

using FieldSpec = std::pair<unsigned, unsigned>;  // type, length

class V9 {
 public:
  explicit V9(std::uint32_t source_id = 0, unsigned count = 1);
  V9& templates(unsigned id, std::initializer_list<FieldSpec> fields, std::size_t padding = 0);
  V9& options(unsigned id, std::initializer_list<FieldSpec> scope, std::initializer_list<FieldSpec> fields);
  V9& flowset(unsigned id, const std::string& body);
  V9& raw(const std::string& bytes);
  const std::string& bytes() const { return d_; }

 private:
  std::string d_;
};

// A version 1 or 5 datagram: header with `count`, the version's header tail, `count` records.
std::string legacy(unsigned version, unsigned count, const std::string& header_tail,
                   const std::string& record);

}  // namespace test_support
