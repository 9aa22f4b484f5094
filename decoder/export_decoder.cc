/*
 * Routes a datagram to the decoder for its format by the version at its front. read_header picks
 * the version out, and decode_export switches on that header alone without looking at the bytes
 * again, so both must come from the same datagram. Only the version 9 and IPFIX paths use the
 * template store.
 */
#include "decoder/export_decoder.h"

#include "decoder/byte_reader.h"
#include "decoder/exporter_session.h"
#include "decoder/ipfix_decoder.h"
#include "decoder/legacy_decoder.h"
#include "decoder/sflow_decoder.h"
#include "decoder/v9_decoder.h"

namespace decoder {

ExportHeader read_header(std::string_view data) {
  if (data.size() < 2) {
    throw MalformedPacketError("datagram of " + std::to_string(data.size()) +
                               " bytes has no version");
  }
  // No NetFlow version begins with two zero bytes: sFlow's 32-bit version does.
  if (data.size() >= 4 && data[0] == 0 && data[1] == 0) return read_sflow_header(data);
  // Two or three zero bytes are too short for the sFlow test, so they arrive here as version 0 and
  // are refused as unsupported.
  const int version = ByteReader(data).u16();
  switch (version) {
    case 1:
    case 5: {
      ExportHeader header;  // the fixed layouts read theirs whole when decoded
      header.version = version;
      return header;
    }
    case 9:
      return read_v9_header(data);
    case 10:
      return read_ipfix_header(data);
    default:
      throw UnsupportedVersionError("Unsupported NetFlow version " + std::to_string(version));
  }
}

ExportPacket decode_export(std::string_view data, const ExportHeader& header,
                           TemplateStore& templates, const std::string& exporter,
                           std::uint16_t exporter_port, Arrival arrival, DecodeOptions options) {
  switch (header.version) {
    case 1:
      return decode_v1(data);
    case 5:
      return decode_v5(data);
    case 9:
      return decode_v9(data, header, templates, exporter, arrival == Arrival::kFirst, options);
    case kSflowVersion:
      return decode_sflow(data, options);
    // Version 10 lands here, and so would any number read_header refuses, so the header has to be
    // one it returned.
    default:
      return decode_ipfix(data, header, templates, session_of(exporter, exporter_port),
                          arrival == Arrival::kFirst, options);
  }
}

ExportPacket decode_export(std::string_view data, TemplateStore& templates,
                           const std::string& exporter, std::uint16_t exporter_port,
                           DecodeOptions options) {
  // A retry needs the overload above, since kFirst applies the datagram's templates.
  return decode_export(data, read_header(data), templates, exporter, exporter_port, Arrival::kFirst,
                       options);
}

}  // namespace decoder
