#include "decoder/export_decoder.h"

#include "decoder/byte_reader.h"
#include "decoder/exporter_session.h"
#include "decoder/ipfix_decoder.h"
#include "decoder/legacy_decoder.h"
#include "decoder/v9_decoder.h"

namespace decoder {

ExportPacket decode_export(std::string_view data, TemplateStore& templates,
                           const std::string& exporter, std::uint16_t exporter_port,
                           DecodeOptions options) {
  if (data.size() < 2) {
    throw MalformedPacketError("datagram of " + std::to_string(data.size()) +
                               " bytes has no version");
  }
  const int version = ByteReader(data).u16();
  switch (version) {
    case 1:
      return decode_v1(data);
    case 5:
      return decode_v5(data);
    case 9:
      return decode_v9(data, templates, exporter, options);
    case 10:
      return decode_ipfix(data, templates, session_of(exporter, exporter_port), options);
    default:
      throw UnsupportedVersionError("Unsupported NetFlow version " + std::to_string(version));
  }
}

}  // namespace decoder
