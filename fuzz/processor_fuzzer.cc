// Feeds datagrams from four exporters through the collector's processing: a bounded input queue
// with per-exporter shares, the datagram processor (decoding, parking, release, the age rule,
// template and parking budgets, restarts of exporters) and its drop reports, as the processing
// thread does, with a clock that jumps ahead now and then, and now and then a restart of the
// collector that keeps its templates and parked datagrams. Small budgets make every bound bite.
// Each input is a sequence of chunks: a control byte (exporter, collector restart, clock step),
// a 2-byte length whose top 3 bits pick the sender's port (IPFIX scopes templates by it), the
// datagram; some control bytes make it a message of a TCP connection, or that connection's end.
// It also measures the work: a datagram decoded again after waiting teaches nothing and
// so releases nothing, so each received datagram costs at most one decode and one of each parked.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "common/bounded_queue.h"
#include "decoder/byte_reader.h"
#include "decoder/export_decoder.h"
#include "decoder/exporter_session.h"
#include "process/datagram_processor.h"
#include "tests/support/datagram_tally.h"
#include "tests/support/fake_clock.h"

namespace {

collector::ProcessorLimits small_limits() {
  collector::ProcessorLimits limits;
  limits.parked = 64;
  limits.parked_bytes = 96 << 10;
  limits.parked_bytes_per_exporter = 32 << 10;
  limits.templates = {64, 256 << 10, 16, 128 << 10};
  return limits;
}

void check(bool holds) {
  if (!holds) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string exporters[] = {"192.0.2.1", "192.0.2.2", "198.51.100.3", "2001:db8::4"};
  const collector::ProcessorLimits limits = small_limits();
  test_support::FakeClock clock(1e9);
  test_support::DatagramTally counts;
  auto processor = std::make_unique<collector::DatagramProcessor>(clock, limits, counts);
  common::BoundedQueue<collector::RawPacket> input(
      256, common::WhenFull::kDropOldest,
      common::QueueBudget<collector::RawPacket>{64 << 10, 24 << 10, collector::datagram_bytes,
                                                collector::queue_owner});
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::size_t received = 0;
  std::size_t decodes = 0;
  // A TCP connection's released messages, decoded next as the listener decodes them at once.
  std::deque<collector::RawPacket> released_messages;
  while (rest.size() >= 3 || input.size() > 0 || !released_messages.empty()) {
    if (rest.size() >= 3) {
      const auto control = static_cast<std::uint8_t>(rest[0]);
      const std::uint16_t prefix = decoder::ByteReader(rest.substr(1)).u16();
      const std::size_t length = prefix & 0x1FFF;
      const auto port = static_cast<std::uint16_t>(4739 + (prefix >> 13));
      rest.remove_prefix(3);
      const std::string_view datagram = rest.substr(0, length);
      rest.remove_prefix(std::min(length, rest.size()));
      if (control & 0x80)
        clock.advance((control & 0x70) * 100.0);  // up to 11,200 s: past PACKET_TIMEOUT
      if ((control & 0x7C) == 0x0C) {  // now and then the collector restarts with what it kept
        store::SavedState kept{processor->templates_to_save(), processor->take_parked()};
        check(processor->parked() == 0);
        processor = std::make_unique<collector::DatagramProcessor>(clock, limits, counts);
        processor->restore(std::move(kept));
      }
      collector::RawPacket packet{
          clock.now(), {exporters[control & 3], port}, collector::DatagramBytes(datagram)};
      // Now and then a message of a TCP connection (numbered by the port's bits), offered as the
      // TCP listener offers it, or the end of that connection.
      if ((control & 0x70) == 0x10) {
        packet.stream = 1 + (prefix >> 13);
        packet.stream_end = (control & 0x08) != 0;
      }
      if (packet.stream) {
        input.offer(std::move(packet), 32 << 10);
      } else {
        input.put(std::move(packet));
      }
      ++received;
    }
    std::optional<collector::RawPacket> packet;
    if (!released_messages.empty()) {
      packet = std::move(released_messages.front());
      released_messages.pop_front();
    } else {
      packet = input.get(common::BoundedQueue<collector::RawPacket>::Seconds(0));
    }
    if (!packet) continue;
    const bool retried = packet->retried;
    const bool ended = packet->stream_end;
    const std::string session =
        decoder::stream_session_of(packet->client.host, packet->client.port, packet->stream);
    const std::size_t parked_before = processor->parked();
    collector::Processed processed = processor->process(std::move(*packet));
    ++decodes;
    check(processed.released.size() <= parked_before);
    check(!retried || processed.released.empty());
    check(decodes <= received * (1 + limits.parked));
    for (collector::RawPacket& released : processed.released) {
      if (released.stream != 0) {
        released_messages.push_back(std::move(released));
      } else {
        input.put(std::move(released));
      }
    }
    if (processed.exported) {
      const auto& flows = processed.exported->export_packet.flows;
      check(flows.size() <= decoder::kMaxRecordsPerExport);
      for (const auto& flow : flows) check(flow.data.size() <= 118);
      check(collector::export_bytes(*processed.exported) > 0);
    }
    if (ended) {  // the connection's templates went with it
      processor->templates().for_each(
          [&](const std::string& key, auto&&...) { check(key != session); });
    }
    check(processor->parked() <= limits.parked);
    check(processor->parked_bytes() <= limits.parked_bytes);
    check(processor->templates().size() <= limits.templates.templates);
    check(processor->templates().bytes() <= limits.templates.bytes);
    check(input.bytes() <=
          (64 << 10) + collector::datagram_bytes(
                           {0, {exporters[0], 0}, collector::DatagramBytes(std::string(8191, 0))}));
    if (processor->report_due())
      processor->report_drops(collector::IntakeDrops{0, input.take_dropped()});
  }
  processor->report_drops({});
  return 0;
}
