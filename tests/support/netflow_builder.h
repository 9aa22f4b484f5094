// Builds NetFlow and IPFIX datagrams for tests, flowset by flowset.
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
  V9& options(unsigned id, std::initializer_list<FieldSpec> scope,
              std::initializer_list<FieldSpec> fields);
  V9& flowset(unsigned id, const std::string& body);
  V9& raw(const std::string& bytes);
  const std::string& bytes() const { return d_; }

 private:
  std::string d_;
};

// An IPFIX field specifier: element ID, length (65535: variable), enterprise number (0: none).
struct IpfixField {
  unsigned type;
  unsigned length;
  std::uint32_t enterprise = 0;
};

// An IPFIX message; its header length is the bytes built unless `message_length` says otherwise.
class Ipfix {
 public:
  explicit Ipfix(std::uint32_t domain = 0);
  Ipfix& templates(unsigned id, std::initializer_list<IpfixField> fields);
  Ipfix& options(unsigned id, unsigned scope_count, std::initializer_list<IpfixField> fields);
  Ipfix& withdraw(unsigned set_id, unsigned template_id);
  Ipfix& set(unsigned id, const std::string& body);
  Ipfix& raw(const std::string& bytes);
  Ipfix& message_length(unsigned length);
  std::string bytes() const;

 private:
  std::string d_;
  int length_ = -1;
};

// A version 1 or 5 datagram: header with `count`, the version's header tail, `count` records.
std::string legacy(unsigned version, unsigned count, const std::string& header_tail,
                   const std::string& record);

}  // namespace test_support
