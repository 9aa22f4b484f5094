/*
 * Reduces the sampling fields an exporter sends to one announcement and keeps announcements by
 * exporter and domain, within fixed limits. SamplingFields gathers values through add(), and
 * announcement() then settles which of them decide the interval. SamplingTable stores the result
 * in a Domain, whose find() picks the announcement for a sampler. Three members of the table must
 * change together: the domains, each address's list of domain keys in order of arrival, and the
 * announcement counts by which the limits are enforced.
 */
#include "decoder/sampling_table.h"

#include <algorithm>
#include <functional>

#include "decoder/exporter_session.h"
#include "decoder/field_table.h"
#include "decoder/ipfix_elements.h"

namespace decoder {
namespace {

// Version 9 field types (the same numbers in IPFIX up to 50) and IPFIX sampling elements.
constexpr std::uint16_t kSamplingInterval = type_named("SAMPLING_INTERVAL");
// These lookups by name run at compile time, which is what lets the constants serve as case labels
// in SamplingFields::add().
constexpr std::uint16_t kSamplingAlgorithm = type_named("SAMPLING_ALGORITHM");
constexpr std::uint16_t kSamplerId = type_named("FLOW_SAMPLER_ID");
constexpr std::uint16_t kSamplerMode = type_named("FLOW_SAMPLER_MODE");
constexpr std::uint16_t kSamplerRandomInterval = type_named("NTERVAL");  // the table's name for 50
using ipfix_element::kSamplingPacketInterval;
using ipfix_element::kSamplingPopulation;
using ipfix_element::kSamplingSize;
using ipfix_element::kSelectorAlgorithm;
using ipfix_element::kSelectorId;

// SAMPLING_ALGORITHM values.
constexpr std::uint64_t kDeterministic = 1;
constexpr std::uint64_t kRandom = 2;

// selectorAlgorithm (RFC 5477) values that sample packets by count.
constexpr std::uint64_t kSystematicCountBased = 1;
constexpr std::uint64_t kRandomNOutOfN = 3;
constexpr std::uint64_t kUniformProbabilistic = 4;

// Any other selector algorithm gives no value, and announcement() may then still choose one from
// the fields that supplied the interval.
std::optional<std::uint64_t> algorithm_of_selector(std::uint64_t selector_algorithm) {
  if (selector_algorithm == kSystematicCountBased) return kDeterministic;
  if (selector_algorithm == kRandomNOutOfN || selector_algorithm == kUniformProbabilistic) {
    return kRandom;
  }
  return std::nullopt;
}

}  // namespace

// Types that mean the same thing share a slot, and the value added last wins: a FLOW_SAMPLER_ID
// followed by a selector ID leaves the latter. Types not listed are ignored.
void SamplingFields::add(std::uint16_t type, std::uint64_t value) {
  switch (type) {
    case kSamplingInterval:
    case kSamplerRandomInterval:
      interval_ = value;
      return;
    case kSamplingAlgorithm:
    case kSamplerMode:
      algorithm_ = value;
      return;
    case kSamplerId:
      sampler_id_ = value;
      return;
    default:
      break;
  }
  // The element numbers below are matched for IPFIX only; in other records a field with the same
  // number is passed over.
  if (!ipfix_) return;
  switch (type) {
    case kSelectorId:
      sampler_id_ = value;
      return;
    case kSelectorAlgorithm:
      selector_algorithm_ = value;
      return;
    case kSamplingPacketInterval:
      packet_interval_ = value;
      return;
    case kSamplingSize:
      sampling_size_ = value;
      return;
    case kSamplingPopulation:
      sampling_population_ = value;
      return;
    default:
      return;
  }
}

std::optional<SamplingAnnouncement> SamplingFields::announcement() const {
  SamplingAnnouncement a;
  a.sampler_id = sampler_id_;
  a.algorithm = algorithm_;
  if (!a.algorithm && selector_algorithm_)
    a.algorithm = algorithm_of_selector(*selector_algorithm_);
  // n out of N: one packet in N/n, rounded. Cisco sends samplingPacketInterval 1 beside it, so
  // the population wins where the selector algorithm says n-out-of-N or does not say.
  const bool n_out_of_n = sampling_size_ && sampling_population_ && *sampling_size_ > 0 &&
                          (!selector_algorithm_ || *selector_algorithm_ == kRandomNOutOfN);
  // A directly stated interval comes first, then size and population, then the packet interval.
  // The algorithm is inferred only in the last two cases, and only when no field has settled it.
  if (interval_) {
    a.interval = *interval_;
  } else if (n_out_of_n) {
    // Adding half the divisor rounds to the nearest whole number: 2 out of 5 gives (5 + 1) / 2 =
    // 3. The check for a size above 0 keeps this from dividing by zero.
    a.interval = (*sampling_population_ + *sampling_size_ / 2) / *sampling_size_;
    if (!a.algorithm) a.algorithm = kRandom;
  } else if (packet_interval_) {
    a.interval = *packet_interval_;
    if (!a.algorithm) a.algorithm = kDeterministic;
  }
  // An interval can also round down to 0, as for size 10 and population 4: (4 + 5) / 10. That
  // yields no announcement.
  if (a.interval == 0) return std::nullopt;
  return a;
}

// An exact sampler ID wins. Failing that, a lone announcement is used if either side has no ID: a
// lone ID 3 serves a record without an ID, but not one with ID 5. With several announcements and
// no match the result is null, as a choice would be a guess. The pointer refers into the domain's
// own list, so a later announcement can overwrite or remove what it points to.
const SamplingAnnouncement* SamplingTable::Domain::find(
    std::optional<std::uint64_t> sampler_id) const {
  if (sampler_id) {
    for (const auto& a : announced_) {
      if (a.sampler_id == sampler_id) return &a;
    }
  }
  if (announced_.size() == 1 && (!sampler_id || !announced_.front().sampler_id)) {
    return &announced_.front();
  }
  return nullptr;
}

// Returns whether the stored data changed, so an exporter's identical repeats do not count as
// changes. Two announcements without an ID count as having the same one, and the newer replaces
// the older in place.
bool SamplingTable::Domain::announce(const SamplingAnnouncement& a) {
  const auto same_id = std::find_if(announced_.begin(), announced_.end(), [&](const auto& known) {
    return known.sampler_id == a.sampler_id;
  });
  if (same_id != announced_.end()) {
    if (*same_id == a) return false;
    *same_id = a;
    return true;
  }
  // The front entry is the one whose ID arrived first; updating an entry does not move it back.
  if (announced_.size() >= kMaxPerDomain) announced_.erase(announced_.begin());
  announced_.push_back(a);
  return true;
}

std::size_t SamplingTable::KeyHash::operator()(const Key& k) const {
  // Multiplying spreads small domain numbers over the whole word, so that one exporter's domains 1
  // and 2 differ in more than their lowest bits.
  return std::hash<std::string>()(k.exporter) ^ (std::size_t{k.domain} * 0x9E3779B97F4A7C15ull);
}

void SamplingTable::announce(const std::string& exporter, std::uint32_t domain,
                             const SamplingAnnouncement& a) {
  const std::string address = address_of(exporter);
  Key key{exporter, domain};
  auto it = domains_.find(key);
  if (it == domains_.end()) {
    // The key is copied into the list before the next line moves it into the map. Every listed key
    // must have a domain in the map, since the removal code uses the lookup without checking it.
    holdings_[address].order.push_back(key);
    it = domains_.emplace(std::move(key), Domain{}).first;
  }
  const std::size_t before = it->second.size();
  if (it->second.announce(a)) ++changes_;
  // Passing the new size as added and the old one as removed covers every outcome: growth from 3
  // to 4 nets one, and a replacement nets zero.
  account(address, it->second.size(), before);
  const Key* keep = &it->first;  // stays valid while other domains are erased
  while (counts_.of(address) > kMaxPerAddress && forget_oldest(address, keep)) {
  }
  // The address that holds the most pays for a full table. Between equal holders the one that
  // is announcing pays, unless this domain is all it holds: then the largest other holder does
  // (the one that came last, between equals), so that an exporter that comes after a flood of
  // made-up addresses still has its sampling kept.
  while (counts_.total() > kMaxAnnouncements) {
    if (counts_.of(address) >= counts_.most() && forget_oldest(address, keep)) continue;
    const std::optional<std::string> other = counts_.largest_other_than(address);
    // No key needs protecting here because the announcing domain belongs to a different address.
    // The break ends the loop when nothing more can be removed.
    if (!other || !forget_oldest(*other, nullptr)) break;
  }
}

// Removes one exporter's domains only; other exporters under the same address keep theirs, and the
// address stays listed while they do.
void SamplingTable::forget_session(const std::string& exporter) {
  const std::string address = address_of(exporter);
  const auto h = holdings_.find(address);
  if (h == holdings_.end()) return;
  std::size_t freed = 0;
  std::erase_if(h->second.order, [&](const Key& key) {
    if (key.exporter != exporter) return false;
    const auto it = domains_.find(key);
    freed += it->second.size();
    domains_.erase(it);
    ++changes_;
    return true;
  });
  // This has to wait until the list has been filtered, because account() erases the holdings entry
  // once its list is empty.
  account(address, 0, freed);
}

// Drops the address's earliest domain with all its announcements, skipping `keep`. False means
// there was nothing to drop, which is how the loops in announce() know to stop.
bool SamplingTable::forget_oldest(const std::string& address, const Key* keep) {
  const auto h = holdings_.find(address);
  if (h == holdings_.end()) return false;
  std::vector<Key>& order = h->second.order;
  const auto victim = std::find_if(order.begin(), order.end(),
                                   [&](const Key& k) { return keep == nullptr || !(k == *keep); });
  if (victim == order.end()) return false;
  const auto it = domains_.find(*victim);
  const std::size_t size = it->second.size();
  domains_.erase(it);
  order.erase(victim);
  // The size was saved before the domain was erased, and `order` must not be used after this call,
  // which may destroy it.
  account(address, 0, size);
  return true;
}

void SamplingTable::account(const std::string& address, std::size_t added, std::size_t removed) {
  counts_.add(address, added);
  counts_.remove(address, removed);
  // The subscript creates an entry if the address has none, but that entry is empty and so is
  // erased at once.
  if (holdings_[address].order.empty()) holdings_.erase(address);
}

const SamplingTable::Domain* SamplingTable::find(const std::string& exporter,
                                                 std::uint32_t domain) const {
  const auto it = domains_.find(Key{exporter, domain});
  return it == domains_.end() ? nullptr : &it->second;
}

}  // namespace decoder
