/*
 * Keeps the count per address and the total in step: take raises both, and a Slot's release lowers
 * both once, then forgets its owner so that a repeat does nothing.
 */
#include "intake/address_slots.h"

namespace collector {

AddressSlots::Slot& AddressSlots::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    host_ = std::move(other.host_);
  }
  return *this;
}

void AddressSlots::Slot::release() {
  if (slots_ == nullptr) return;
  const auto held = slots_->held_.find(host_);
  // Erasing at zero keeps the map to addresses that hold a slot now.
  if (--held->second == 0) slots_->held_.erase(held);
  --slots_->total_;
  slots_ = nullptr;
}

AddressSlots::Slot AddressSlots::take(const std::string& host) {
  ++held_[host];
  ++total_;
  return Slot(this, host);
}

std::size_t AddressSlots::held(const std::string& host) const {
  const auto it = held_.find(host);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace collector
