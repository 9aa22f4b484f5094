#include "decoder/template_store.h"

#include <algorithm>
#include <functional>

namespace decoder {

bool Template::same_layout(const Template& other) const {
  if (is_options != other.is_options || fields.size() != other.fields.size() ||
      scope_field_count != other.scope_field_count) {
    return false;
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].type != other.fields[i].type || fields[i].length != other.fields[i].length ||
        fields[i].enterprise != other.fields[i].enterprise) {
      return false;
    }
  }
  return true;
}

std::size_t TemplateStore::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string>()(k.exporter) ^ (std::size_t{k.source_id} * 0x9E3779B97F4A7C15ull) ^
         (std::size_t{k.template_id} << 7);
}

const Template* TemplateStore::find(const std::string& exporter, std::uint32_t source_id,
                                    std::uint16_t template_id) const {
  const auto it = templates_.find(Key{exporter, source_id, template_id});
  return it == templates_.end() ? nullptr : &it->second;
}

bool TemplateStore::learn(const std::string& exporter, std::uint32_t source_id,
                          std::uint16_t template_id, Template t) {
  Key key{exporter, source_id, template_id};
  const auto it = templates_.find(key);
  if (it != templates_.end()) {
    if (it->second.same_layout(t)) return false;
    t.learned = it->second.learned;  // a redefinition keeps its place in the forgetting order
    it->second = std::move(t);
    return true;
  }
  while (templates_.size() >= kMaxTemplates && !learn_order_.empty()) forget_oldest();
  // Withdrawals leave stale entries behind; dropping them keeps the order list bounded too.
  if (learn_order_.size() > 2 * templates_.size() + 64) {
    std::erase_if(learn_order_, [this](const Learned& l) {
      const auto found = templates_.find(l.key);
      return found == templates_.end() || found->second.learned != l.learned;
    });
  }
  t.learned = ++learnings_;
  learn_order_.push_back(Learned{key, t.learned});
  templates_.emplace(std::move(key), std::move(t));
  return true;
}

void TemplateStore::forget_oldest() {
  while (!learn_order_.empty()) {
    const Learned oldest = std::move(learn_order_.front());
    learn_order_.pop_front();
    const auto it = templates_.find(oldest.key);
    if (it != templates_.end() && it->second.learned == oldest.learned) {
      templates_.erase(it);
      return;
    }
  }
}

bool TemplateStore::forget(const std::string& exporter, std::uint32_t source_id,
                           std::uint16_t template_id) {
  return templates_.erase(Key{exporter, source_id, template_id}) > 0;
}

void TemplateStore::forget_all(const std::string& exporter, std::uint32_t source_id, bool options) {
  std::erase_if(templates_, [&](const auto& entry) {
    return entry.first.exporter == exporter && entry.first.source_id == source_id &&
           entry.second.is_options == options;
  });
}

Template make_template(bool is_options, std::vector<TemplateField> fields,
                       std::size_t scope_field_count) {
  Template t;
  t.is_options = is_options;
  t.scope_field_count = scope_field_count;
  std::vector<std::pair<Column, std::uint16_t>> slots;  // column -> slot of its first place
  for (auto& f : fields) {
    if (f.variable) {
      t.variable_length = true;
      t.record_length += 1;  // the shortest: a one-byte length of 0
    } else {
      t.record_length += f.length;
      f.form = form_of(f.type, f.length);
    }
    if (!f.column) continue;
    const auto seen = std::find_if(slots.begin(), slots.end(),
                                   [&](const auto& s) { return s.first == *f.column; });
    if (seen == slots.end()) {
      f.slot = static_cast<std::uint16_t>(slots.size());
      f.first = true;
      slots.emplace_back(*f.column, f.slot);
    } else {
      f.slot = seen->second;
      f.first = false;
    }
  }
  t.entry_count = slots.size();
  t.fields = std::move(fields);
  return t;
}

}  // namespace decoder
