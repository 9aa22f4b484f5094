// Feeds a sequence of datagrams through one template store. The input is split into datagrams
// at each 2-byte length prefix, and each datagram comes from one of two exporters and one of two
// source ports (IPFIX scopes templates by both), so templates learned by one datagram are used by
// the next, as on the wire. One bit of the prefix asks for the elements without a column as well.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decoder/byte_reader.h"
#include "decoder/export_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string exporters[] = {"192.0.2.1", "192.0.2.2"};
  decoder::TemplateStore store;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (rest.size() >= 2) {
    const std::size_t length = decoder::ByteReader(rest).u16() & 0x1FFF;
    const std::string& exporter = exporters[static_cast<unsigned char>(rest[0]) >> 7];
    const std::uint16_t port = (static_cast<unsigned char>(rest[0]) & 0x40) ? 4740 : 4739;
    const decoder::DecodeOptions options{.keep_extra = (rest[0] & 0x20) != 0};
    rest.remove_prefix(2);
    const std::string datagram(rest.substr(0, length));
    rest.remove_prefix(std::min(length, rest.size()));
    try {
      const auto packet = decoder::decode_export(datagram, store, exporter, port, options);
      if (packet.flows.size() > decoder::kMaxRecordsPerExport) __builtin_trap();
      for (const auto& flow : packet.flows) {
        if (flow.data.size() > 118) __builtin_trap();
        std::size_t extra_bytes = 0;
        flow.extra.for_each([&](std::uint16_t, std::optional<std::uint32_t>, std::string_view b) {
          extra_bytes += b.size();
        });
        if (extra_bytes > datagram.size()) __builtin_trap();
      }
    } catch (const decoder::UnsupportedVersionError&) {
    } catch (const decoder::TemplateMissingError&) {
    } catch (const decoder::MalformedPacketError&) {
    }
  }
  return 0;
}
