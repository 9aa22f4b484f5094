/*
 * Checks the size once for all 20 bytes, then reads the fields in wire order, because each
 * ByteReader call moves the position the next one starts from.
 */
#include "decoder/v9_header.h"

#include "decoder/byte_reader.h"

namespace decoder {
namespace {

constexpr std::size_t kV9HeaderLength = 20;

}  // namespace

std::optional<V9Header> read_v9_header(std::string_view data) {
  if (data.size() < kV9HeaderLength) return std::nullopt;
  ByteReader r(data);
  if (r.u16() != 9) return std::nullopt;
  r.skip(2);  // record count
  V9Header h{};
  h.sys_uptime_ms = r.u32();
  h.unix_secs = r.u32();
  h.sequence = r.u32();
  h.source_id = r.u32();
  return h;
}

}  // namespace decoder
