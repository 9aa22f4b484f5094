/*
 * Holds a flow record's values: fields with a column in a list searched from the front, the other
 * elements packed into one byte buffer. That buffer starts inside the object and moves to the heap
 * once outgrown. A null heap_ means the bytes are inline, so heap_, size_ and capacity_ have to
 * change together.
 */
#include "decoder/flow_record.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace decoder {
namespace {

// Setting an unknown name throws, while find and erase treat it as a field that is absent.
Column require_column(std::string_view name) {
  const auto column = column_of_name(name);
  if (!column) throw std::invalid_argument("not a field name: " + std::string(name));
  return *column;
}

}  // namespace

ExtraElements& ExtraElements::operator=(const ExtraElements& other) {
  if (this != &other) {
    // Keeps the current buffer for reuse; without the self check this would drop the bytes about
    // to be copied.
    size_ = 0;
    append_bytes(other.packed());
  }
  return *this;
}

ExtraElements& ExtraElements::operator=(ExtraElements&& other) noexcept {
  if (this != &other) take(other);
  return *this;
}

// Leaves `other` empty, holding nothing on the heap.
void ExtraElements::take(ExtraElements& other) noexcept {
  heap_ = std::move(other.heap_);
  size_ = other.size_;
  // The move above has freed any old buffer, so with inline bytes the capacity must fall back too,
  // or later appends would overrun inline_.
  capacity_ = heap_ ? other.capacity_ : kInline;
  if (!heap_) std::memcpy(inline_, other.inline_, size_);
  other.size_ = 0;
  other.capacity_ = kInline;
}

void ExtraElements::reserve(std::size_t bytes) {
  if (bytes <= capacity_) return;
  // Not zeroed: only the bytes up to size_ are ever read.
  auto grown = std::make_unique_for_overwrite<char[]>(bytes);
  // Copy before replacing heap_, which may own the bytes being read.
  std::memcpy(grown.get(), packed().data(), size_);
  heap_ = std::move(grown);
  capacity_ = static_cast<std::uint32_t>(bytes);
}

void ExtraElements::release() {
  heap_.reset();
  size_ = 0;
  capacity_ = kInline;
}

void ExtraElements::append_bytes(std::string_view bytes) {
  // At least doubles: a full 100-byte buffer grows to 200 for 9 more bytes, but to 400 for 300
  // more. The input must not point into this buffer, which growing can free.
  if (size_ + bytes.size() > capacity_)
    reserve(std::max<std::size_t>(size_ + bytes.size(), std::size_t{2} * capacity_));
  std::memcpy((heap_ ? heap_.get() : inline_) + size_, bytes.data(), bytes.size());
  size_ += static_cast<std::uint32_t>(bytes.size());
}

void ExtraElements::add(std::uint16_t id, std::optional<std::uint32_t> enterprise,
                        std::string_view bytes) {
  const auto length = static_cast<std::uint16_t>(bytes.size());  // values are at most 65535 bytes
  const std::uint32_t pen = enterprise.value_or(0);
  const char header[9] = {static_cast<char>(id >> 8),
                          static_cast<char>(id),
                          static_cast<char>(length >> 8),
                          static_cast<char>(length),
                          static_cast<char>(enterprise.has_value()),
                          static_cast<char>(pen >> 24),
                          static_cast<char>(pen >> 16),
                          static_cast<char>(pen >> 8),
                          static_cast<char>(pen)};
  // The fifth byte tells an absent enterprise number from a zero one. Element 82 of enterprise 9
  // holding "abc" takes 9 + 3 bytes; without the enterprise it takes 5 + 3.
  append_bytes(std::string_view(header, enterprise ? 9 : 5));
  append_bytes(bytes);
}

const FieldValue* FlowRecord::find(std::string_view name) const {
  const auto column = column_of_name(name);
  return column ? find(*column) : nullptr;
}

// The pointer reaches into data, so adding or erasing fields can invalidate it.
const FieldValue* FlowRecord::find(Column column) const {
  for (const auto& f : data) {
    if (f.column == column) return &f.value;
  }
  return nullptr;
}

void FlowRecord::set(std::string_view name, FieldValue value) {
  set(require_column(name), std::move(value));
}

// Replacing in place keeps one entry per column and its original position.
void FlowRecord::set(Column column, FieldValue value) {
  for (auto& f : data) {
    if (f.column == column) {
      f.value = std::move(value);
      return;
    }
  }
  data.push_back(Field{column, std::move(value)});
}

bool FlowRecord::erase(std::string_view name) {
  const auto column = column_of_name(name);
  return column && erase(*column);
}

bool FlowRecord::erase(Column column) {
  const auto it =
      std::find_if(data.begin(), data.end(), [&](const Field& f) { return f.column == column; });
  if (it == data.end()) return false;
  data.erase(it);
  return true;
}

}  // namespace decoder
