// Bounds-checked big-endian reads from a byte range. Callers check `has` before reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace decoder {

// A cursor over bytes it does not own: the data must outlive the reader and the views that rest()
// and bytes() return. Reads move the position forward and do no checking themselves.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}

  // Relies on the position never passing the end; beyond it the unsigned subtraction would wrap to
  // a huge number and has() would accept further reads. This holds for skip() too.
  std::size_t remaining() const { return data_.size() - pos_; }
  bool has(std::size_t n) const { return remaining() >= n; }
  std::size_t position() const { return pos_; }
  std::string_view rest() const { return data_.substr(pos_); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(data_[pos_++]); }
  std::uint16_t u16() {
    const std::uint16_t v = static_cast<std::uint16_t>((at(0) << 8) | at(1));
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    const std::uint32_t v = (std::uint32_t{at(0)} << 24) | (std::uint32_t{at(1)} << 16) |
                            (std::uint32_t{at(2)} << 8) | at(3);
    pos_ += 4;
    return v;
  }
  // An unsigned number of `n` bytes, at most 8.
  std::uint64_t uint(std::size_t n) {
    // Bytes 01 00 00 give 65536, and a length of 0 gives 0 without moving.
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | at(i);
    pos_ += n;
    return v;
  }
  std::string_view bytes(std::size_t n) {
    const std::string_view v = data_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::uint8_t at(std::size_t i) const { return static_cast<std::uint8_t>(data_[pos_ + i]); }

  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace decoder
