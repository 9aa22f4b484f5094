// Version 9 templates learned from the exporters, kept by the caller from one datagram to the
// next. Templates are scoped per exporter address and Source ID, then template ID (RFC 3954
// section 5.1), so two routers that both use template 256 never decode each other's data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <deque>
#include <vector>

#include "decoder/value_forms.h"

namespace decoder {

// One field of a template as the data records will be read.
struct TemplateField {
  std::uint16_t type;
  std::uint16_t length;
  // The field's column, or nullopt when the type has none (skipped by its length).
  std::optional<Column> column;
  ValueForm form;
  // Where a field type repeats in one template: its entry stays at its first position and takes
  // the last value; `slot` is that entry's index in the record, `first` marks the first place.
  std::uint16_t slot = 0;
  bool first = true;
};

struct Template {
  bool is_options = false;
  std::vector<TemplateField> fields;  // for options templates, scope fields come first
  std::size_t record_length = 0;
  std::size_t entry_count = 0;  // entries a data record yields (distinct typed columns)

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

  std::size_t size() const { return templates_.size(); }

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

  std::unordered_map<Key, Template, KeyHash> templates_;
  std::deque<Key> learn_order_;  // for forgetting the oldest when full
};

// Completes `fields` (columns, forms, slots) and computes the record length.
Template make_template(bool is_options, std::vector<TemplateField> fields);

}  // namespace decoder
