// IPFIX information element numbers (RFC 5477 sampling elements) that the decoder reads and the
// field table has no column for. Elements with a column take their number from the field table.
#pragma once

#include <cstdint>

namespace decoder::ipfix_element {

inline constexpr std::uint16_t kSelectorId = 302;  // which sampler a flow went through
inline constexpr std::uint16_t kSelectorAlgorithm = 304;
inline constexpr std::uint16_t kSamplingPacketInterval = 305;
inline constexpr std::uint16_t kSamplingSize = 309;
inline constexpr std::uint16_t kSamplingPopulation = 310;

}  // namespace decoder::ipfix_element
