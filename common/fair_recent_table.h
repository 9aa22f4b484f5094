// A table of what the collector follows per exporter (sequence streams, boot clocks), bounded in
// entries. Each entry belongs to an exporter's address; when the table is full, the address that
// holds the most entries loses the one it used least recently. A sender that makes up source IDs
// by the thousand thus evicts only its own, never a real exporter's.
//
//   FairRecentTable<SequenceKey, Stream> streams(4096);
//   auto [stream, added] = streams.find_or_add(key, key.exporter);  // most recent from now on
#pragma once

#include <cstddef>
#include <iterator>
#include <list>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>

#include "common/byte_shares.h"

namespace common {

template <typename Key, typename Value>
class FairRecentTable {
 public:
  explicit FairRecentTable(std::size_t capacity) : capacity_(capacity) {}

  // The entry of `key`, belonging to `owner`, as the most recently used; a new one (made room
  // for first) when there was none, with true.
  std::pair<Value&, bool> find_or_add(const Key& key, const std::string& owner) {
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      std::list<Key>& recent = by_owner_.at(it->second.owner);
      recent.splice(recent.end(), recent, it->second.place);
      return {it->second.value, false};
    }
    if (entries_.size() >= capacity_) evict(owner);
    std::list<Key>& recent = by_owner_[owner];
    recent.push_back(key);
    it = entries_.emplace(key, Entry{Value{}, owner, std::prev(recent.end())}).first;
    counts_.add(owner, 1);
    return {it->second.value, true};
  }

  std::size_t size() const { return entries_.size(); }

  // Calls f(key, owner, value) for every entry, each owner's least recently used first.
  template <typename F>
  void for_each(F&& f) const {
    for (const auto& [owner, recent] : by_owner_) {
      for (const Key& key : recent) f(key, owner, entries_.at(key).value);
    }
  }

 private:
  struct Entry {
    Value value;
    std::string owner;
    typename std::list<Key>::iterator place;  // in its owner's list, least recent first
  };

  // Forgets the least recently used entry of the owner that holds the most (`owner` itself when
  // it ties with the most).
  void evict(const std::string& owner) {
    std::string victim = counts_.largest_or(owner);
    if (counts_.of(owner) >= counts_.of(victim)) victim = owner;
    const auto held = by_owner_.find(victim);
    if (held == by_owner_.end()) return;
    entries_.erase(held->second.front());
    held->second.pop_front();
    if (held->second.empty()) by_owner_.erase(held);
    counts_.remove(victim, 1);
  }

  std::size_t capacity_;
  std::map<Key, Entry> entries_;
  std::unordered_map<std::string, std::list<Key>> by_owner_;
  ByteShares counts_;  // entries per owner, one "byte" each
};

}  // namespace common
