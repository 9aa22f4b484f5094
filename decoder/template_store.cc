#include "decoder/template_store.h"

#include <algorithm>
#include <functional>

namespace decoder {

bool Template::same_layout(const Template& other) const {
  if (is_options != other.is_options || fields.size() != other.fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].type != other.fields[i].type || fields[i].length != other.fields[i].length) {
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
    it->second = std::move(t);
    return true;
  }
  if (templates_.size() >= kMaxTemplates) {
    templates_.erase(learn_order_.front());
    learn_order_.pop_front();
  }
  learn_order_.push_back(key);
  templates_.emplace(std::move(key), std::move(t));
  return true;
}

Template make_template(bool is_options, std::vector<TemplateField> fields) {
  Template t;
  t.is_options = is_options;
  std::vector<std::pair<Column, std::uint16_t>> slots;  // column -> slot of its first place
  for (auto& f : fields) {
    t.record_length += f.length;
    f.form = form_of(f.type, f.length);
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
