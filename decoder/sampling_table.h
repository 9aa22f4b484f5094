// The sampling that exporters announce in options data (RFC 3954 sampler options, RFC 7011 with
// the PSAMP elements of RFC 5477), remembered per exporter and Source ID / Observation Domain ID,
// and given to the flow records that do not carry their own sampling interval.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/byte_shares.h"

namespace decoder {

struct SamplingAnnouncement {
  std::optional<std::uint64_t> sampler_id;  // sampler or selector ID, when the record named one
  std::uint64_t interval = 0;               // one packet in `interval` is sampled
  // As SAMPLING_ALGORITHM counts: 1 deterministic, 2 random; nullopt when not announced.
  std::optional<std::uint64_t> algorithm;
  bool operator==(const SamplingAnnouncement&) const = default;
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

// Per exporter key and domain, at most kMaxPerDomain announcements (one per sampler ID). In all
// at most kMaxAnnouncements, and per exporter address (all IPFIX sessions of one address together,
// see exporter_session.h) at most kMaxPerAddress: past its share an address's own oldest domain is
// forgotten; when the table is full, the oldest domain of the address that holds the most. Real
// exporters announce one or a few samplers per domain, in few domains. At most 2.5 MiB: the worst
// case is 4096 IPv6 addresses that announce one domain each, about 600 bytes each with their keys
// and bookkeeping (2.4 MiB measured); full domains of 64 take about 200 KiB.
class SamplingTable {
 public:
  static constexpr std::size_t kMaxPerDomain = 64;
  static constexpr std::size_t kMaxPerAddress = 256;
  static constexpr std::size_t kMaxAnnouncements = 4096;

  // What one exporter and domain announced.
  class Domain {
   public:
    // The announcement for a record with `sampler_id` (nullopt when the record has none): the
    // one of that ID, or else the domain's only announcement when that one names no ID or the
    // record names none.
    const SamplingAnnouncement* find(std::optional<std::uint64_t> sampler_id) const;
    // Returns whether it changed what the domain holds.
    bool announce(const SamplingAnnouncement& a);
    std::size_t size() const { return announced_.size(); }
    const std::vector<SamplingAnnouncement>& announced() const { return announced_; }

   private:
    std::vector<SamplingAnnouncement> announced_;
  };

  // `exporter` is an address or an IPFIX session key.
  void announce(const std::string& exporter, std::uint32_t domain, const SamplingAnnouncement& a);
  // Forgets what one exporter key announced, in every domain.
  void forget_session(const std::string& exporter);
  // Nullptr when nothing was announced for this exporter and domain.
  const Domain* find(const std::string& exporter, std::uint32_t domain) const;
  // Announcements held, in all.
  std::size_t size() const { return counts_.total(); }
  // Counts the announcements that changed what the table holds, so its keeper knows when to
  // keep it again.
  std::uint64_t changes() const { return changes_; }

  // Calls f(exporter, domain, announcement) for every announcement held, each address's domains
  // in the order first announced.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [address, holding] : holdings_) {
      for (const Key& key : holding.order) {
        for (const auto& a : domains_.at(key).announced()) f(key.exporter, key.domain, a);
      }
    }
  }

 private:
  struct Key {
    std::string exporter;
    std::uint32_t domain;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };

  // One exporter address's domains, of all its sessions, in the order first announced. A vector:
  // a deque takes over 500 bytes even for one domain.
  struct Holding {
    std::vector<Key> order;
  };

  // Forgets the oldest domain of `address` other than `keep` (nullptr: any); false when it holds
  // no other.
  bool forget_oldest(const std::string& address, const Key* keep);
  // Changes the announcements held by `address`, dropping its holding once it holds nothing.
  void account(const std::string& address, std::size_t added, std::size_t removed);

  std::unordered_map<Key, Domain, KeyHash> domains_;
  std::unordered_map<std::string, Holding> holdings_;  // by exporter address
  common::ByteShares counts_;                          // the announcements each address holds
  std::uint64_t changes_ = 0;
};

}  // namespace decoder
