// Version 9 and IPFIX templates learned from the exporters, kept by the caller from one datagram
// to the next. Templates are scoped per exporter and Source ID / Observation Domain ID, then
// template ID (RFC 3954 section 5.1, RFC 7011 section 8), so two routers that both use template
// 256 never decode each other's data. The store also keeps the sampling that options data announced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <deque>
#include <vector>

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
  std::uint64_t learned = 0;    // the store's count of learnings when this one was learned

  bool same_layout(const Template& other) const;
};

class TemplateStore {
 public:
  // A store may hold at most this many templates; past it the oldest learned is forgotten, so a
  // stream of made-up template IDs cannot grow the collector without bound.
  static constexpr std::size_t kMaxTemplates = 16384;

  const Template* find(const std::string& exporter, std::uint32_t source_id,
                       std::uint16_t template_id) const;

  // Stores `t`; returns true when the store did not hold this template in this form before.
  bool learn(const std::string& exporter, std::uint32_t source_id, std::uint16_t template_id,
             Template t);

  // Forgets one template (an IPFIX withdrawal); returns whether it was there.
  bool forget(const std::string& exporter, std::uint32_t source_id, std::uint16_t template_id);
  // Forgets every data template, or every options template, of one exporter and domain.
  void forget_all(const std::string& exporter, std::uint32_t source_id, bool options);

  std::size_t size() const { return templates_.size(); }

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

  struct Learned {
    Key key;
    std::uint64_t learned;  // stale when the template under `key` was learned again or forgotten
  };
  void forget_oldest();

  std::unordered_map<Key, Template, KeyHash> templates_;
  std::deque<Learned> learn_order_;  // for forgetting the oldest when full
  std::uint64_t learnings_ = 0;
  SamplingTable sampling_;
};

// Completes `fields` (columns, forms, slots) and computes the record length.
Template make_template(bool is_options, std::vector<TemplateField> fields,
                       std::size_t scope_field_count = 0);

}  // namespace decoder
