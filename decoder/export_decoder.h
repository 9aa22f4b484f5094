// The NetFlow export decoder: one datagram's bytes and the caller's template store in, one
// ExportPacket out. Pure: no sockets, clock, logging or storage.
//
//   decoder::TemplateStore templates;  // kept by the caller between datagrams
//   ExportPacket p = decoder::decode_export(bytes, templates, "192.0.2.7");
//
// Versions 1 and 5 have fixed record layouts; version 9 follows RFC 3954, version 10 (IPFIX)
// RFC 7011; an sFlow version 5 datagram (its first four bytes a 32-bit 5) goes to
// decoder/sflow_decoder.h. Every length in the datagram is checked before it is used, so no
// datagram can read out of bounds or loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "decoder/decode_options.h"
#include "decoder/flow_record.h"
#include "decoder/template_store.h"

namespace decoder {

// A template whose records (data or options, version 9 or IPFIX) can be shorter than this makes
// its data sets malformed: the captured exporters' data records are 39 to 133 bytes and their
// options records 25 to 109, and shorter ones let a datagram of 8 KB turn into thousands of rows.
inline constexpr std::size_t kMinDataRecordLength = 4;
// An export with more records than this is malformed. Real exporters send a few dozen per
// datagram (at most 30 in version 5, about 20 to 60 in version 9 over a 1500-byte MTU).
inline constexpr std::size_t kMaxRecordsPerExport = 2000;

// The datagram's version is not 1, 5, 9 or 10, nor sFlow's 5 (decoder/sflow_decoder.h).
class UnsupportedVersionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A version 9 or IPFIX datagram holds data records whose template is not in the store yet.
// `outcome` holds its header, the template IDs it lacked and those it taught the store (which
// can be the very ones that earlier parked datagrams wait for), and no flows.
class TemplateMissingError : public std::runtime_error {
 public:
  TemplateMissingError(const std::string& what, ExportPacket outcome)
      : std::runtime_error(what),
        learned_new_templates(!outcome.learned_templates.empty()),
        outcome(std::move(outcome)) {}
  bool learned_new_templates;
  ExportPacket outcome;
};

// The datagram is not well formed; the text says what was wrong.
class MalformedPacketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Whether a datagram is decoded for the first time, or again after waiting for a template. Its
// template records take effect on arrival only: applied again later, an old definition would
// overwrite a redefinition that came in between.
enum class Arrival { kFirst, kRetry };

// The datagram's header: version, and as far as the version has them the record count, sequence
// number, Source ID or observation domain and the exporter's clock. Throws
// UnsupportedVersionError or MalformedPacketError.
ExportHeader read_header(std::string_view data);

// Decodes one datagram from `exporter` (its address text, which scopes its version 9
// templates) and `exporter_port` (which with the address scopes its IPFIX templates: RFC 7011
// keeps them per transport session). `header` is read_header's for `data`.
// `options` say what to keep besides the columns' fields.
ExportPacket decode_export(std::string_view data, const ExportHeader& header,
                           TemplateStore& templates, const std::string& exporter,
                           std::uint16_t exporter_port, Arrival arrival,
                           DecodeOptions options = {});

// Reads the header and decodes the datagram on its first arrival.
ExportPacket decode_export(std::string_view data, TemplateStore& templates,
                           const std::string& exporter, std::uint16_t exporter_port = 0,
                           DecodeOptions options = {});

}  // namespace decoder
