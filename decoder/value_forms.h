// How the bytes of each NetFlow field type become a value: numbers, addresses, names, bytes.
#pragma once

#include <cstdint>
#include <string_view>

#include "decoder/flow_record.h"

namespace decoder {

enum class ValueForm : std::uint8_t {
  kUnsigned,  // 1 to 8 bytes, big-endian
  kIpv4,      // 4 bytes -> dotted text
  kIpv6,      // 16 bytes -> RFC 5952 text
  kMac,       // 6 bytes -> aa:bb:cc:dd:ee:ff
  kName,      // text up to the first NUL, invalid UTF-8 replaced
  kWide,      // unsigned of up to 18 bytes
  kBytes,     // as it came
};

// The form of a field of `type` that is `length` bytes long. A length that does not fit the
// type's kind (an IPv4 address of 3 bytes, say) gives kBytes rather than a guess.
ValueForm form_of(std::uint16_t type, std::uint16_t length);

// Converts `bytes` (exactly the field's bytes) by `form`.
FieldValue make_value(ValueForm form, std::string_view bytes);

}  // namespace decoder
