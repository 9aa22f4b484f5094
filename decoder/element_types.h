// The IANA information elements (RFC 7012 and the IANA IPFIX registry, which NetFlow version 9's
// field types follow) whose abstract data type the decoder knows: how the bytes of an element
// without a column become a value. Data, one line per element; adding one is one line.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace decoder {

// RFC 7011 section 6.1 (and RFC 7012 section 3.1).
enum class AbstractType : std::uint8_t {
  kUnsigned8,
  kUnsigned16,
  kUnsigned32,
  kUnsigned64,
  kSigned32,
  kFloat64,
  kBoolean,
  kMacAddress,
  kOctetArray,
  kString,
  kDateTimeSeconds,
  kDateTimeMilliseconds,
  kDateTimeMicroseconds,
  kDateTimeNanoseconds,
  kIpv4Address,
  kIpv6Address,
};

struct ElementType {
  std::uint16_t id;
  std::string_view name;
  AbstractType type;
};

// RFC 5103: the reverse direction's elements carry this Private Enterprise Number and the number
// of the IANA element they mirror.
inline constexpr std::uint32_t kReversePen = 29305;

// The type of IANA element `id`, or nullopt when the decoder does not know it.
std::optional<AbstractType> element_type(std::uint16_t id);

// Every element the decoder knows, in ascending ID order.
std::span<const ElementType> known_elements();

}  // namespace decoder
