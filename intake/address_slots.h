// The TCP listener's connections counted per peer address, for its caps per address: a Slot is
// taken at accept and given back when it is destroyed, whichever way its connection ends (its
// end queued, a handshake refused or timed out, the listener gone). Owned and used by the
// listener's thread alone.
//
//   AddressSlots slots;
//   if (slots.held(peer.host) < cap) connection.slot = slots.take(peer.host);
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>

namespace collector {

class AddressSlots {
 public:
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept
        : slots_(std::exchange(other.slots_, nullptr)), host_(std::move(other.host_)) {}
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { release(); }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Gives the slot back now (a handshake that has ended); nothing when it holds none.
    void release();

   private:
    friend class AddressSlots;
    Slot(AddressSlots* slots, std::string host) : slots_(slots), host_(std::move(host)) {}

    AddressSlots* slots_ = nullptr;  // must outlive the slot
    std::string host_;
  };

  Slot take(const std::string& host);
  // Slots `host` holds now.
  std::size_t held(const std::string& host) const;
  // Slots held in all.
  std::size_t total() const { return total_; }

 private:
  std::unordered_map<std::string, std::size_t> held_;
  std::size_t total_ = 0;
};

}  // namespace collector
