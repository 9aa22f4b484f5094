/*
 * Assembles NetFlow and IPFIX datagrams in a string, high byte first. A constructor writes the
 * message header, then each chained call appends to it, so sets stand in call order. The template
 * and option builders make a body first and pass it to flowset() or set(), which put the id and
 * length in front. Counts and ids go in as given, without a check against the contents, so
 * inconsistent datagrams can be built too.
 */
#include "tests/support/netflow_builder.h"

namespace test_support {

// Keeps the low 16 bits and drops the rest: 0x12345 is written as 23 45.
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}

void put32(std::string& s, std::uint32_t v) {
  put16(s, v >> 16);
  put16(s, v & 0xFFFF);
}

// The header takes 20 bytes. `count` is written once here; later calls do not update it.
V9::V9(std::uint32_t source_id, unsigned count) {
  put16(d_, 9);
  put16(d_, count);
  put32(d_, 1000);
  put32(d_, 1700000000);
  put32(d_, 1);
  put32(d_, source_id);
}

V9& V9::templates(unsigned id, std::initializer_list<FieldSpec> fields, std::size_t padding) {
  std::string body;
  put16(body, id);
  put16(body, static_cast<unsigned>(fields.size()));
  for (const auto& [type, length] : fields) put16(body, type), put16(body, length);
  // The zeros belong to the body, so the flowset length counts them: one field and 2 bytes of
  // padding give 4 + 4 + 4 + 2 = 14.
  return flowset(0, body + std::string(padding, '\0'));
}

V9& V9::options(unsigned id, std::initializer_list<FieldSpec> scope,
                std::initializer_list<FieldSpec> fields) {
  std::string body;
  put16(body, id);
  // Version 9 gives both sizes in bytes, not in fields: two scope fields are written as 8.
  put16(body, static_cast<unsigned>(scope.size() * 4));
  put16(body, static_cast<unsigned>(fields.size() * 4));
  for (const auto& [t, l] : scope) put16(body, t), put16(body, l);
  for (const auto& [t, l] : fields) put16(body, t), put16(body, l);
  return flowset(1, body);
}

V9& V9::flowset(unsigned id, const std::string& body) {
  put16(d_, id);
  put16(d_, static_cast<unsigned>(body.size() + 4));
  d_ += body;
  return *this;
}

V9& V9::raw(const std::string& bytes) {
  d_ += bytes;
  return *this;
}

Ipfix::Ipfix(std::uint32_t domain) {
  put16(d_, 10);
  put16(d_, 0);  // length, filled in by bytes()
  put32(d_, 1700000000);
  put32(d_, 1);
  put32(d_, domain);
}

namespace {

void put_fields(std::string& body, std::initializer_list<IpfixField> fields) {
  for (const auto& f : fields) {
    // The top bit says that an enterprise number follows the length: type 5 becomes 0x8005.
    put16(body, f.enterprise ? (f.type | 0x8000) : f.type);
    put16(body, f.length);
    if (f.enterprise) put32(body, f.enterprise);
  }
}

}  // namespace

Ipfix& Ipfix::templates(unsigned id, std::initializer_list<IpfixField> fields) {
  std::string body;
  put16(body, id);
  put16(body, static_cast<unsigned>(fields.size()));
  put_fields(body, fields);
  return set(2, body);
}

Ipfix& Ipfix::options(unsigned id, unsigned scope_count, std::initializer_list<IpfixField> fields) {
  std::string body;
  put16(body, id);
  // This total includes the scope fields, which must therefore come first in `fields`.
  put16(body, static_cast<unsigned>(fields.size()));
  put16(body, scope_count);
  put_fields(body, fields);
  return set(3, body);
}

Ipfix& Ipfix::withdraw(unsigned set_id, unsigned template_id) {
  std::string body;
  put16(body, template_id);
  // A field count of zero is what withdraws the template.
  put16(body, 0);
  return set(set_id, body);
}

Ipfix& Ipfix::set(unsigned id, const std::string& body) {
  put16(d_, id);
  put16(d_, static_cast<unsigned>(body.size() + 4));
  d_ += body;
  return *this;
}

Ipfix& Ipfix::raw(const std::string& bytes) {
  d_ += bytes;
  return *this;
}

Ipfix& Ipfix::message_length(unsigned length) {
  length_ = static_cast<int>(length);
  return *this;
}

std::string Ipfix::bytes() const {
  // The length is patched into a copy, so sets can still be added after a call. 300 bytes are
  // written as 01 2C.
  std::string out = d_;
  const unsigned length =
      length_ >= 0 ? static_cast<unsigned>(length_) : static_cast<unsigned>(out.size());
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
  return out;
}

std::string legacy(unsigned version, unsigned count, const std::string& header_tail,
                   const std::string& record) {
  std::string d;
  put16(d, version);
  put16(d, count);
  // With version and count, the twelve filler bytes make up the 16 header bytes that versions 1
  // and 5 share.
  d += std::string(12, '\x01') + header_tail;
  for (unsigned i = 0; i < count; ++i) d += record;
  return d;
}

}  // namespace test_support
