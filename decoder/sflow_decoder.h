// sFlow version 5: one datagram's bytes in, one ExportPacket out, one flow record per flow sample
// (formats 1 and 3). Counter samples (formats 2 and 4) are checked and counted, and make no
// flow; samples and records of other formats or enterprises are skipped by their length and
// counted (ExportPacket::sflow). Pure: no sockets, clock, logging or storage.
//
//   if (decoder::is_sflow(bytes)) {
//     ExportPacket p = decoder::decode_sflow(bytes, options);  // throws MalformedPacketError
//   }
//
// Every length, count and format is checked before it is used: a sample or record that runs
// past what holds it makes the whole datagram malformed.
#pragma once

#include <cstdint>
#include <string_view>

#include "decoder/decode_options.h"
#include "decoder/flow_record.h"

namespace decoder {

// ExportHeader::version of an sFlow version 5 datagram. NetFlow's versions are 16-bit numbers;
// sFlow's is a 32-bit 5, so its datagrams begin with two zero bytes.
inline constexpr int kSflowVersion = 0x10005;

// The Private Enterprise Number under which the extra fields that no IANA element means are
// keyed ("4300.N"): InMon's, which holds sFlow. The IDs are kSflowExtra below.
inline constexpr std::uint32_t kSflowExtraPen = 4300;

// The keys of those extra fields: stable, listed in the README.
enum class SflowExtra : std::uint16_t {
  kSubAgent = 1,
  kSourceIdClass = 2,
  kSourceIdIndex = 3,
  kSampleSequence = 4,
  kSamplePool = 5,
  kDrops = 6,
  kInputFormat = 7,   // expanded samples, when not 0 (an ifIndex)
  kInputValue = 8,    // the input's value when its format is not 0
  kOutputFormat = 9,  // when not 0: 1 dropped, 2 several interfaces
  kOutputValue = 10,  // the drop reason, or the number of interfaces (0: unknown)
  kStripped = 11,
  kHeaderProtocol = 12,
  kLocalPreference = 13,
};

// The datagram's first four bytes are a 32-bit 5.
bool is_sflow(std::string_view data);

// Reads the header: version kSflowVersion, count (the samples), sequence, source_id (the
// sub-agent ID), uptime_ms. Throws UnsupportedVersionError for another sFlow version and
// MalformedPacketError for a short or ill-formed header.
ExportHeader read_sflow_header(std::string_view data);

// Decodes one datagram; header.count becomes the number of flow records.
ExportPacket decode_sflow(std::string_view data, DecodeOptions options = {});

}  // namespace decoder
