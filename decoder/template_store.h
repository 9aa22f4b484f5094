// Version 9 and IPFIX templates learned from the exporters, kept by the caller from one datagram
// to the next. Templates are scoped per exporter and Source ID / Observation Domain ID, then
// template ID (RFC 3954 section 5.1, RFC 7011 section 8), so two routers that both use template
// 256 never decode each other's data. The store also keeps the sampling that options data
// announced. The store is bounded in count and bytes, in all and per exporter address (all
// IPFIX sessions of one address share it, see exporter_session.h): past a limit an address's
// own oldest template is forgotten, so one sender cannot evict another's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/byte_shares.h"
#include "decoder/sampling_table.h"
#include "decoder/value_forms.h"

namespace decoder {

// One field of a template as the data records will be read.
struct TemplateField {
  // IPFIX length that marks a variable-length field (RFC 7011 section 7).
  static constexpr std::uint16_t kVariableLength = 0xFFFF;

  std::uint16_t type;  // for IPFIX enterprise fields, the element ID without the enterprise bit
  std::uint16_t length;
  // The field's column, or nullopt when the type has none (skipped by its length).
  std::optional<Column> column;
  ValueForm form;
  // Where a field type repeats in one template: its entry stays at its first position and takes
  // the last value; `slot` is that entry's index in the record, `first` marks the first place.
  std::uint16_t slot = 0;
  bool first = true;
  // IPFIX: the field's Private Enterprise Number; its values are skipped, whatever `type` is.
  std::optional<std::uint32_t> enterprise;
  // IPFIX only: `length` is kVariableLength and each record carries the value's length.
  bool variable = false;
};

struct Template {
  bool is_options = false;
  std::vector<TemplateField> fields;  // for options templates, scope fields come first
  std::size_t scope_field_count = 0;
  // The length of every record, or with variable-length fields the shortest a record can be.
  std::size_t record_length = 0;
  bool variable_length = false;
  std::size_t entry_count = 0;  // entries a data record yields (distinct typed columns)

  bool same_layout(const Template& other) const;
};

// What a store may hold. Bytes are those a template takes in memory (template_bytes).
struct TemplateLimits {
  std::size_t templates = 16384;
  std::size_t bytes = 16u << 20;
  std::size_t templates_per_exporter = 4096;
  std::size_t bytes_per_exporter = 2u << 20;
};

// Memory a stored template takes, its key and bookkeeping included.
std::size_t template_bytes(const Template& t);

class TemplateStore {
 public:
  explicit TemplateStore(TemplateLimits limits = {}) : limits_(limits) {}

  const Template* find(const std::string& exporter, std::uint32_t source_id,
                       std::uint16_t template_id) const;

  // Stores `t` under `exporter` (an address, or an IPFIX session key); returns true when the
  // store did not hold this template in this form before. Past a per-exporter limit the oldest
  // other template of the exporter's address is forgotten; past a limit in all, the oldest of
  // the address that holds the most bytes.
  bool learn(const std::string& exporter, std::uint32_t source_id, std::uint16_t template_id,
             Template t);

  // Forgets one template (an IPFIX withdrawal); returns whether it was there.
  bool forget(const std::string& exporter, std::uint32_t source_id, std::uint16_t template_id);
  // Forgets every data template, or every options template, of one exporter (exactly this key:
  // one IPFIX session, not the other sessions of its address) and domain.
  void forget_all(const std::string& exporter, std::uint32_t source_id, bool options);
  // Forgets every template of one exporter key in every domain (a TCP connection that closed),
  // and the sampling it announced; returns how many templates it held.
  std::size_t forget_session(const std::string& exporter);

  std::size_t size() const { return templates_.size(); }
  std::size_t bytes() const { return shares_.total(); }
  // Templates forgotten to keep within the limits since the last call.
  std::size_t take_forgotten() { return std::exchange(forgotten_, 0); }

  // What the exporters' options data announced about their sampling.
  SamplingTable& sampling() { return sampling_; }
  const SamplingTable& sampling() const { return sampling_; }

  // Calls f(exporter, source_id, template_id, template) for every template held.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [key, t] : templates_) f(key.exporter, key.source_id, key.template_id, t);
  }

 private:
  struct Key {
    std::string exporter;
    std::uint32_t source_id;
    std::uint16_t template_id;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  // One exporter address's templates, of all its sessions, in the order first learned.
  struct Holding {
    std::deque<Key> order;
  };

  bool over(const std::string& address) const;
  bool over_all() const;
  // Forgets the oldest template of `address` other than `keep`; false when it holds no other.
  bool forget_oldest(const std::string& address, const Key& keep);
  // Removes a stored template and its place in its exporter's order.
  void erase(std::unordered_map<Key, Template, KeyHash>::iterator it);
  // Changes the bytes held by `address`, dropping its holding once it holds nothing.
  void account(const std::string& address, std::size_t added, std::size_t removed);

  TemplateLimits limits_;
  std::unordered_map<Key, Template, KeyHash> templates_;
  std::unordered_map<std::string, Holding> holdings_;  // by exporter address
  common::ByteShares shares_;                          // the bytes each address holds
  std::size_t forgotten_ = 0;
  SamplingTable sampling_;
};

// The room a record's elements without a column take (ExtraElements), variable-length values
// counted as empty.
std::size_t extra_room(const Template& t);

// Completes `fields` (columns, forms, slots) and computes the record length.
Template make_template(bool is_options, std::vector<TemplateField> fields,
                       std::size_t scope_field_count = 0);

}  // namespace decoder
