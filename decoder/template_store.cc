/*
 * Holds the templates that exporters have sent, keyed by exporter, source ID and template ID, and
 * evicts old ones to keep within limits per address and overall. Three pieces of state must agree:
 * templates_ has the templates, holdings_ the keys of each address in the order they were learned,
 * and shares_ the bytes charged to it. learn() adds to all three and then evicts; the forget
 * functions take away from all three, with account() as the last step. make_template() and
 * extra_room() work out a template's layout beforehand.
 */
#include "decoder/template_store.h"

#include <algorithm>
#include <functional>

#include "decoder/exporter_session.h"

namespace decoder {

// Compares only what defines the record: type, length and enterprise of each field, in order. The
// sizes are compared first, which lets the loop index both vectors.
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

// The multiplication spreads small, neighbouring source IDs over the high bits, and the shift
// keeps template IDs from landing on the same low bits. Collisions cost time only, as the map
// compares whole keys.
std::size_t TemplateStore::KeyHash::operator()(const Key& k) const {
  return std::hash<std::string>()(k.exporter) ^ (std::size_t{k.source_id} * 0x9E3779B97F4A7C15ull) ^
         (std::size_t{k.template_id} << 7);
}

// The pointer is into the map and good until that template is erased. A redefinition overwrites
// the template in place, so a held pointer then shows the new layout.
const Template* TemplateStore::find(const std::string& exporter, std::uint32_t source_id,
                                    std::uint16_t template_id) const {
  const auto it = templates_.find(Key{exporter, source_id, template_id});
  return it == templates_.end() ? nullptr : &it->second;
}

// An estimate that must give the same number when a template is added and when it is removed, or
// shares_ drifts. It therefore counts fields, not the vector's capacity.
std::size_t template_bytes(const Template& t) {
  // The key, the map's node and the exporter's order entry: about 128 bytes.
  constexpr std::size_t kBookkeeping = 128;
  return sizeof(Template) + t.fields.size() * sizeof(TemplateField) + kBookkeeping;
}

// Returns false when the same layout is already held, and true for a new or changed template. The
// size is taken before t is moved from.
bool TemplateStore::learn(const std::string& exporter, std::uint32_t source_id,
                          std::uint16_t template_id, Template t) {
  Key key{exporter, source_id, template_id};
  const std::string address = address_of(exporter);
  const std::size_t size = template_bytes(t);
  const auto it = templates_.find(key);
  if (it != templates_.end()) {
    // A repeat does not move the template in the order, so "oldest" means learned first, not seen
    // longest ago.
    if (it->second.same_layout(t)) return false;
    account(address, size, template_bytes(it->second));  // a redefinition keeps its place
    it->second = std::move(t);
  } else {
    // The key goes in before account(), which drops an address whose order is empty.
    holdings_[address].order.push_back(key);
    account(address, size, 0);
    templates_.emplace(key, std::move(t));
  }
  // Stops when only the new template is left, even if that one alone exceeds the byte limit.
  while (over(address) && forget_oldest(address, key)) {
  }
  // The largest holder pays for a full store: a flood of templates evicts the flooder's own.
  // Between holders of equal size the one that is learning pays, unless the new template is all
  // it holds: then the largest other holder does, so that the store keeps to its limits however
  // many addresses send a template each.
  while (over_all()) {
    // Example with templates of one size and a limit of 3: A holds 2, B holds 1 and C sends its
    // first. C is not the largest holder, so A loses its oldest.
    if (shares_.of(address) >= shares_.most() && forget_oldest(address, key)) continue;
    const std::optional<std::string> other = shares_.largest_other_than(address);
    if (!other || !forget_oldest(*other, key)) break;
  }
  return true;
}

void TemplateStore::account(const std::string& address, std::size_t added, std::size_t removed) {
  shares_.add(address, added);
  shares_.remove(address, removed);
  // Keeps holdings_ free of empty entries. References and iterators to this address's entry may be
  // dead after the call.
  if (holdings_[address].order.empty()) holdings_.erase(address);
}

bool TemplateStore::over(const std::string& address) const {
  const auto h = holdings_.find(address);
  return (h != holdings_.end() && h->second.order.size() > limits_.templates_per_exporter) ||
         shares_.of(address) > limits_.bytes_per_exporter;
}

bool TemplateStore::over_all() const {
  return templates_.size() > limits_.templates || shares_.total() > limits_.bytes;
}

bool TemplateStore::forget_oldest(const std::string& address, const Key& keep) {
  const auto h = holdings_.find(address);
  if (h == holdings_.end()) return false;
  const std::deque<Key>& order = h->second.order;
  // The key to keep can be at the front, since a redefined template stays in its old place.
  const auto victim =
      std::find_if(order.begin(), order.end(), [&](const Key& k) { return !(k == keep); });
  if (victim == order.end()) return false;
  erase(templates_.find(*victim));
  // Counts evictions only; templates dropped by the other forget functions are not included.
  ++forgotten_;
  return true;
}

// The order of steps matters: the key and size are read through the iterator before the map erase
// ends it, and account() comes last because it may destroy the deque that order refers to.
void TemplateStore::erase(std::unordered_map<Key, Template, KeyHash>::iterator it) {
  const std::string address = address_of(it->first.exporter);
  std::deque<Key>& order = holdings_[address].order;
  order.erase(std::find(order.begin(), order.end(), it->first));
  const std::size_t size = template_bytes(it->second);
  templates_.erase(it);
  account(address, 0, size);
}

bool TemplateStore::forget(const std::string& exporter, std::uint32_t source_id,
                           std::uint16_t template_id) {
  const auto it = templates_.find(Key{exporter, source_id, template_id});
  if (it == templates_.end()) return false;
  erase(it);
  return true;
}

void TemplateStore::forget_all(const std::string& exporter, std::uint32_t source_id, bool options) {
  const std::string address = address_of(exporter);
  const auto h = holdings_.find(address);
  if (h == holdings_.end()) return;
  // One pass over the order: erasing each from it would take time squared in the templates held,
  // at every restart an exporter shows.
  std::size_t freed = 0;
  // One address can hold keys of several exporters, hence the test on the key. The lookup is used
  // unchecked because every key in an order has its template in the map.
  std::erase_if(h->second.order, [&](const Key& key) {
    if (key.exporter != exporter || key.source_id != source_id) return false;
    const auto it = templates_.find(key);
    if (it->second.is_options != options) return false;
    freed += template_bytes(it->second);
    templates_.erase(it);
    return true;
  });
  account(address, 0, freed);
}

std::size_t TemplateStore::forget_session(const std::string& exporter) {
  // Comes before the early return, so sampling data goes even when the session holds no templates.
  sampling_.forget_session(exporter);
  const std::string address = address_of(exporter);
  const auto h = holdings_.find(address);
  if (h == holdings_.end()) return 0;
  std::size_t freed = 0;
  std::size_t count = 0;
  std::erase_if(h->second.order, [&](const Key& key) {
    if (key.exporter != exporter) return false;
    const auto it = templates_.find(key);
    freed += template_bytes(it->second);
    ++count;
    templates_.erase(it);
    return true;
  });
  account(address, 0, freed);
  return count;
}

// Gives each distinct column a slot. Columns A, none, B, A with lengths 4, 2, 4, 8 get slots 0,
// none, 1, 0, make 2 entries and add 18 to the record length.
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
      // A repeated column shares the slot of its first place, and first tells the two apart.
      f.slot = seen->second;
      f.first = false;
    }
  }
  t.entry_count = slots.size();
  t.fields = std::move(fields);
  return t;
}

// Sums the packed size of the fields that have no column. Variable ones count as empty, so longer
// values need more room than this.
std::size_t extra_room(const Template& t) {
  std::size_t room = 0;
  for (const auto& f : t.fields) {
    if (!f.column)
      room += ExtraElements::packed_size(f.variable ? 0 : f.length, f.enterprise.has_value());
  }
  return room;
}

}  // namespace decoder
