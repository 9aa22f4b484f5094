// Bytes held per owner (an exporter's address), with the largest holder at hand: what lets a
// bounded store make the sender that holds the most pay for a full store, not the others.
// Between owners that hold as much, the one that came last counts as the largest: a flood of
// senders with a little each, from addresses made up, then pays with its own newest, while the
// exporters that held their share before it keep theirs, whatever their addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>

namespace common {

class ByteShares {
 public:
  void add(const std::string& owner, std::size_t bytes) { change(owner, bytes, 0); }
  void remove(const std::string& owner, std::size_t bytes) { change(owner, 0, bytes); }

  std::size_t of(const std::string& owner) const {
    const auto it = held_.find(owner);
    return it == held_.end() ? 0 : it->second.bytes;
  }
  std::size_t total() const { return total_; }
  // The owner holding the most bytes, or `otherwise` when nobody holds any.
  std::string largest_or(const std::string& otherwise) const {
    return by_bytes_.empty() ? otherwise : std::get<2>(*by_bytes_.rbegin());
  }
  // The most bytes one owner holds (0 when nobody holds any).
  std::size_t most() const { return by_bytes_.empty() ? 0 : std::get<0>(*by_bytes_.rbegin()); }
  // The owner holding the most bytes of those `eligible(owner)` admits, or nullopt when none.
  template <typename Eligible>
  std::optional<std::string> largest_where(Eligible eligible) const {
    for (auto it = by_bytes_.rbegin(); it != by_bytes_.rend(); ++it) {
      if (eligible(std::get<2>(*it))) return std::get<2>(*it);
    }
    return std::nullopt;
  }
  // The owner other than `owner` holding the most bytes, or nullopt when nobody else holds any.
  std::optional<std::string> largest_other_than(const std::string& owner) const {
    for (auto it = by_bytes_.rbegin(); it != by_bytes_.rend(); ++it) {
      // The first or the second: owners are unique.
      if (std::get<2>(*it) != owner) return std::get<2>(*it);
    }
    return std::nullopt;
  }

 private:
  struct Held {
    std::size_t bytes = 0;
    std::uint64_t since = 0;  // when the owner came to hold bytes, in arrivals
  };

  void change(const std::string& owner, std::size_t added, std::size_t removed) {
    const auto [it, first] = held_.try_emplace(owner);
    Held& held = it->second;
    if (first) {
      held.since = ++arrivals_;
    } else {
      by_bytes_.erase({held.bytes, held.since, owner});
    }
    held.bytes = held.bytes + added - removed;
    total_ = total_ + added - removed;
    if (held.bytes == 0) {
      held_.erase(it);
    } else {
      by_bytes_.insert({held.bytes, held.since, owner});
    }
  }

  std::unordered_map<std::string, Held> held_;
  // Owners by the bytes they hold, then by when they came: the last is the largest.
  std::set<std::tuple<std::size_t, std::uint64_t, std::string>> by_bytes_;
  std::uint64_t arrivals_ = 0;
  std::size_t total_ = 0;
};

}  // namespace common
