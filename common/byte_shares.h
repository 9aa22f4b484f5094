// Bytes held per owner (an exporter's address), with the largest holder at hand: what lets a
// bounded store make the sender that holds the most pay for a full store, not the others.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace common {

class ByteShares {
 public:
  void add(const std::string& owner, std::size_t bytes) { change(owner, bytes, 0); }
  void remove(const std::string& owner, std::size_t bytes) { change(owner, 0, bytes); }

  std::size_t of(const std::string& owner) const {
    const auto it = held_.find(owner);
    return it == held_.end() ? 0 : it->second;
  }
  std::size_t total() const { return total_; }
  // The owner holding the most bytes, or `otherwise` when nobody holds any.
  std::string largest_or(const std::string& otherwise) const {
    return by_bytes_.empty() ? otherwise : by_bytes_.rbegin()->second;
  }
  // The most bytes one owner holds (0 when nobody holds any).
  std::size_t most() const { return by_bytes_.empty() ? 0 : by_bytes_.rbegin()->first; }
  // The owner other than `owner` holding the most bytes, or nullopt when nobody else holds any.
  std::optional<std::string> largest_other_than(const std::string& owner) const {
    for (auto it = by_bytes_.rbegin(); it != by_bytes_.rend(); ++it) {
      if (it->second != owner) return it->second;  // the first or the second: owners are unique
    }
    return std::nullopt;
  }

 private:
  void change(const std::string& owner, std::size_t added, std::size_t removed) {
    std::size_t& held = held_[owner];
    by_bytes_.erase({held, owner});
    held = held + added - removed;
    total_ = total_ + added - removed;
    if (held == 0) {
      held_.erase(owner);
    } else {
      by_bytes_.insert({held, owner});
    }
  }

  std::unordered_map<std::string, std::size_t> held_;
  std::set<std::pair<std::size_t, std::string>> by_bytes_;
  std::size_t total_ = 0;
};

}  // namespace common
