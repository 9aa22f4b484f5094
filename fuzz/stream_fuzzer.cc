// Feeds a byte stream, as a TCP connection delivers it, through the framer of the TCP intake:
// the first byte seeds the sizes of the reads (from one byte to whole messages), the rest is the
// stream. Each message the framer gives must be exactly one header's Length of IPFIX, the framer
// must never hold more than one message, and once it says the stream is malformed it gives
// nothing more. Each message is then decoded with one connection's templates, as the processing
// thread decodes it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "decoder/export_decoder.h"
#include "decoder/exporter_session.h"
#include "decoder/ipfix_decoder.h"
#include "intake/message_framer.h"

namespace {

void check(bool holds) {
  if (!holds) __builtin_trap();
}

unsigned field16(std::string_view m, std::size_t at) {
  return (static_cast<unsigned char>(m[at]) << 8) | static_cast<unsigned char>(m[at + 1]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::uint32_t state = data[0] * 2654435761u + 1;
  std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  collector::MessageFramer framer;
  decoder::TemplateStore templates({64, 256 << 10, 64, 256 << 10});
  const std::string session = decoder::stream_session_of("192.0.2.1", 4739, 1);
  std::size_t consumed = 0;
  std::size_t framed = 0;
  while (!stream.empty()) {
    state = state * 1103515245u + 12345u;
    const std::size_t read = 1 + (state >> 16) % ((state & 1) ? 17 : 70000);
    const auto room = framer.room();
    if (room.empty()) {
      check(framer.waiting() == collector::MessageFramer::Step::kMalformed);
      break;
    }
    const std::size_t n = std::min({read, room.size(), stream.size()});
    std::memcpy(room.data(), stream.data(), n);
    stream.remove_prefix(n);
    consumed += n;
    collector::MessageFramer::Step step = framer.advance(n);
    check(framer.held_bytes() <= collector::MessageFramer::kMaxMessage + 256);
    if (step == collector::MessageFramer::Step::kNeedBlock) step = framer.take_block();
    if (step != collector::MessageFramer::Step::kMessage) continue;
    const collector::DatagramBytes message = framer.take_message();
    const std::string_view m = message.view();
    check(m.size() >= collector::MessageFramer::kHeader);
    check(field16(m, 0) == 10 && field16(m, 2) == m.size());
    framed += m.size();
    try {
      const decoder::ExportHeader header = decoder::read_header(m);
      decoder::decode_ipfix(m, header, templates, session, true);
    } catch (const std::exception&) {
      // An undecodable message is the processor's to count: the stream goes on.
    }
  }
  check(framed + framer.partial() <= consumed);
  return 0;
}
