// The sampling that exporters announce in options data (RFC 3954 sampler options, RFC 7011 with
// the PSAMP elements of RFC 5477), remembered per exporter and Source ID / Observation Domain ID,
// and given to the flow records that do not carry their own sampling interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace decoder {

struct SamplingAnnouncement {
  std::optional<std::uint64_t> sampler_id;  // sampler or selector ID, when the record named one
  std::uint64_t interval = 0;               // one packet in `interval` is sampled
  // As SAMPLING_ALGORITHM counts: 1 deterministic, 2 random; nullopt when not announced.
  std::optional<std::uint64_t> algorithm;
};

// One options data record's sampling fields, read by element number, all fields already
// reduced to unsigned numbers. `ipfix` selects the IPFIX-only elements (selectorId and the
// PSAMP interval elements).
class SamplingFields {
 public:
  explicit SamplingFields(bool ipfix) : ipfix_(ipfix) {}
  // Notes one field; fields of other element numbers are ignored.
  void add(std::uint16_t type, std::uint64_t value);
  // The announcement the record makes, or nullopt when it announces no interval.
  std::optional<SamplingAnnouncement> announcement() const;

 private:
  bool ipfix_;
  std::optional<std::uint64_t> sampler_id_, interval_, algorithm_, selector_algorithm_,
      packet_interval_, sampling_size_, sampling_population_;
};

// Per exporter and domain, at most kMaxPerDomain announcements (one per sampler ID); at most
// kMaxDomains domains, the earliest first announced forgotten first.
class SamplingTable {
 public:
  static constexpr std::size_t kMaxPerDomain = 64;
  static constexpr std::size_t kMaxDomains = 16384;

  // What one exporter and domain announced.
  class Domain {
   public:
    // The announcement for a record with `sampler_id` (nullopt when the record has none): the
    // one of that ID, or else the domain's only announcement when that one names no ID or the
    // record names none.
    const SamplingAnnouncement* find(std::optional<std::uint64_t> sampler_id) const;
    void announce(const SamplingAnnouncement& a);

   private:
    std::vector<SamplingAnnouncement> announced_;
  };

  void announce(const std::string& exporter, std::uint32_t domain, const SamplingAnnouncement& a);
  // Nullptr when nothing was announced for this exporter and domain.
  const Domain* find(const std::string& exporter, std::uint32_t domain) const;

 private:
  struct Key {
    std::string exporter;
    std::uint32_t domain;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  std::unordered_map<Key, Domain, KeyHash> domains_;
  std::deque<Key> order_;  // domains in the order first announced, for forgetting when full
};

}  // namespace decoder
