#include "process/datagram_processor.h"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

#include "decoder/export_decoder.h"
#include "decoder/exporter_session.h"
#include "decoder/ipfix_decoder.h"
#include "decoder/sflow_decoder.h"
#include "process/template_persistence.h"

namespace collector {

// An estimate of the memory one waiting datagram holds; park() measures it against the limits and
// stores it with the datagram.
std::size_t datagram_bytes(const RawPacket& packet) {
  // The bytes' whole block, the address's heap block with the allocator's overhead, and the
  // queue's slot.
  constexpr std::size_t kOverhead = 64;
  return sizeof(RawPacket) + packet.data.capacity() + packet.client.host.size() + kOverhead;
}

// Adds up the objects and heap blocks of a decoded export. It estimates memory held, not bytes on
// the wire, so capacities count rather than lengths.
std::size_t export_bytes(const ReceivedExport& received) {
  constexpr std::size_t kBlock = 16;  // the allocator's overhead per heap block
  std::size_t bytes = sizeof(ReceivedExport) + received.client.host.size() + kBlock;
  if (const std::size_t rendered = received.extras.heap_bytes(); rendered > 0)
    bytes += rendered + 2 * kBlock;
  for (const decoder::FlowRecord& flow : received.export_packet.flows) {
    // The field vector costs its full capacity: room for 20 fields counts as 20 even when 12 are
    // filled.
    bytes += sizeof(decoder::FlowRecord) + flow.data.capacity() * sizeof(decoder::Field) + kBlock;
    bytes += flow.extra.heap_bytes() + (flow.extra.heap_bytes() ? kBlock : 0);
    for (const decoder::Field& field : flow.data) {
      // Only these three alternatives add heap bytes here; the others are covered by
      // sizeof(decoder::Field) above.
      std::visit(
          [&](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>) bytes += v.capacity() + kBlock;
            if constexpr (std::is_same_v<V, decoder::Bytes>) bytes += v.data.capacity() + kBlock;
            if constexpr (std::is_same_v<V, decoder::WideUnsigned>)
              bytes += v.big_endian.capacity() + kBlock;
          },
          field.value);
    }
  }
  return bytes;
}

// The drop report's interval starts at construction, so the first report falls due one full
// interval later.
DatagramProcessor::DatagramProcessor(const common::Clock& clock, ProcessorLimits limits,
                                     ProcessorCounts& counts)
    : clock_(clock),
      limits_(limits),
      counts_(counts),
      templates_(limits.templates),
      last_drop_report_(clock.steady_now()) {}

Processed DatagramProcessor::process(RawPacket packet) {
  Processed result;
  if (packet.stream_end) {
    end_stream(packet);
    return result;
  }
  // A released datagram's templates and clock were taken in when it first arrived.
  const decoder::Arrival arrival =
      packet.retried ? decoder::Arrival::kRetry : decoder::Arrival::kFirst;
  decoder::ExportPacket decoded;
  try {
    const decoder::ExportHeader header = decoder::read_header(packet.data);
    if (arrival == decoder::Arrival::kFirst)
      notice_restart(packet.client.host, header, result.lines);
    if (packet.stream && header.version == 10) {
      decoded = decoder::decode_ipfix(
          packet.data, header, templates_,
          decoder::stream_session_of(packet.client.host, packet.client.port, packet.stream),
          arrival == decoder::Arrival::kFirst, limits_.decoding);
    } else {
      decoded = decoder::decode_export(packet.data, header, templates_, packet.client.host,
                                       packet.client.port, arrival, limits_.decoding);
    }
  } catch (const decoder::UnsupportedVersionError& e) {
    counts_.dropped(DropCause::kUnsupportedVersion, packet.client.host, 1);
    report_bad_datagram(std::string(e.what()) + ", ignoring the packet", result.lines);
    return result;
  } catch (const decoder::MalformedPacketError& e) {
    counts_.dropped(DropCause::kMalformed, packet.client.host, 1);
    report_bad_datagram(
        std::string(e.what()) + " from " + describe(packet.client) + ", ignoring the packet",
        result.lines);
    return result;
  } catch (decoder::TemplateMissingError& e) {
    release_parked(packet, e.outcome, result);
    if (clock_.now() - packet.ts > PACKET_TIMEOUT) {
      counts_.dropped(DropCause::kTooOld, packet.client.host, 1);
      if (old_lines_.admit()) {
        result.lines.push_back(
            {common::Level::kWarning, "Dropping an old and undecodable v9 ExportPacket"});
      }
    } else {
      park(std::move(packet), e.outcome.header, std::move(e.outcome.lacked_templates));
      if (common::log::enabled(common::Level::kDebug)) {
        result.lines.push_back({common::Level::kDebug,
                                "Failed to decode a v9 ExportPacket - will re-attempt when a new "
                                "template is discovered"});
      }
    }
    return result;
  }
  if (common::log::enabled(common::Level::kDebug)) {  // spares building the line for every datagram
    const std::string version = decoded.header.version == decoder::kSflowVersion
                                    ? "n sFlow v5"
                                    : " v" + std::to_string(decoded.header.version);
    result.lines.push_back({common::Level::kDebug, "Processed a" + version + " ExportPacket with " +
                                                       std::to_string(decoded.header.count) +
                                                       " flows."});
  }
  release_parked(packet, decoded, result);
  count_sequence(packet, decoded, result.lines);
  // Counter samples are no flows: an sFlow datagram of nothing else stores nothing.
  if (decoded.header.version == decoder::kSflowVersion && decoded.flows.empty()) return result;
  result.exported = ReceivedExport{packet.ts, std::move(packet.client), std::move(decoded), {}};
  return result;
}

// A TCP connection closed: its templates and announced sampling go with it (RFC 7011 10.4), and
// so do its messages still parked for a template, which can no longer come.
void DatagramProcessor::end_stream(const RawPacket& end) {
  const std::string session =
      decoder::stream_session_of(end.client.host, end.client.port, end.stream);
  if (templates_.forget_session(session) > 0) templates_changed_ = true;
  std::deque<Parked> kept;
  for (Parked& p : to_retry) {
    if (p.packet.stream == end.stream) {
      parked_shares_.remove(p.packet.client.host, p.bytes);
      counts_.dropped(DropCause::kNoTemplate, p.packet.client.host, 1);
      ++stream_parked_dropped_;
    } else {
      kept.push_back(std::move(p));
    }
  }
  to_retry.swap(kept);
}

// An exporter that restarted may give its template IDs other layouts: what it taught before the
// restart is forgotten before its datagram is decoded.
void DatagramProcessor::notice_restart(const std::string& exporter,
                                       const decoder::ExportHeader& header,
                                       std::vector<common::LogLine>& lines) {
  // The version is tested first, so datagrams other than v9 never reach the restart tracking.
  if (header.version != 9 || !restarts_.restarted(exporter, header)) return;
  templates_.forget_all(exporter, header.source_id, false);
  templates_.forget_all(exporter, header.source_id, true);
  // Set before the line limit is asked, so the change is marked even when no line is logged.
  templates_changed_ = true;
  // A sender can make every datagram look like a restart: the lines are limited like others.
  if (!restart_lines_.admit()) return;
  lines.push_back({common::Level::kInfo,
                   "The exporter " + exporter + " (source ID " + std::to_string(header.source_id) +
                       ") restarted: the templates it sent before are forgotten"});
}

// Templates, sampling and clocks are all read from the same saved rows, and the parked datagrams
// are queued again after them.
void DatagramProcessor::restore(store::SavedState state) {
  restore_templates(state.templates, templates_);
  restore_sampling(state.templates, templates_.sampling());
  restore_clocks(state.templates, restarts_);
  // Taken after the restoring, so what restore_sampling() changed is already covered by this mark.
  sampling_saved_ = templates_.sampling().changes();
  // Goes through park() in saved order, so the present limits apply: under lower ones some
  // datagrams are dropped and counted.
  for (auto& d : state.parked) {
    decoder::ExportHeader header;
    try {
      // The header is not stored separately, but park() needs its source ID and version to match
      // the datagram with templates later.
      header = decoder::read_header(d.data);
    } catch (const std::exception&) {
      continue;  // no kept datagram was undecodable: the row is not one flowtap wrote
    }
    // Which templates it lacked was not kept: any its exporter teaches releases it, once.
    park(RawPacket{d.ts, std::move(d.client), DatagramBytes(d.data, DatagramPool::Stay::kLong)},
         header, {});
  }
}

// Clears the marks of unsaved changes while gathering the state, so the caller must store what it
// gets. Sampling and clocks go through the same list of rows that restore() reads.
std::vector<store::SavedTemplate> DatagramProcessor::templates_to_save() {
  templates_changed_ = false;
  sampling_saved_ = templates_.sampling().changes();
  std::vector<store::SavedTemplate> saved = saved_templates(templates_);
  save_sampling(templates_.sampling(), saved);
  save_clocks(restarts_, saved);
  return saved;
}

std::vector<store::SavedDatagram> DatagramProcessor::take_parked() {
  std::vector<store::SavedDatagram> parked;
  parked.reserve(to_retry.size());
  for (auto& p : to_retry) {
    // A TCP message's templates end with its connection: it could never be decoded later.
    if (p.packet.stream) {
      counts_.dropped(DropCause::kNoTemplate, p.packet.client.host, 1);
      continue;
    }
    parked.push_back({p.packet.ts, std::move(p.packet.client), p.packet.data.str()});
  }
  to_retry.clear();
  parked_shares_ = {};
  return parked;
}

void DatagramProcessor::count_sequence(const RawPacket& packet, decoder::ExportPacket& decoded,
                                       std::vector<common::LogLine>& lines) {
  const std::string& exporter = packet.client.host;
  const decoder::ExportHeader& header = decoded.header;
  if (decoded.sflow) {
    const bool restarted = sflow_.observe(exporter, decoded, sequences_, counts_);
    // A sender can make every datagram look like a restart: the lines are limited like others.
    if (restarted && restart_lines_.admit()) {
      lines.push_back({common::Level::kInfo, "The sFlow agent " + decoded.sflow->agent +
                                                 " (sub-agent " +
                                                 std::to_string(decoded.sflow->sub_agent) +
                                                 ") at " + exporter + " restarted"});
    }
    decoded.sflow.reset();  // its figures are counted: the export need not carry them on
    return;
  }
  if (!header.sequence) return;
  // What the version's sequence number counts: v5 flows, v9 datagrams, IPFIX data records.
  const auto units = static_cast<std::uint32_t>(header.version == 5   ? header.count
                                                : header.version == 9 ? 1
                                                                      : decoded.flows.size());
  // Each TCP connection numbers its messages' records from its own start (RFC 7011 10.4).
  const SequenceKey key{exporter, header.source_id, header.version, {}, packet.stream};
  counts_.sequence(key, sequences_.observe(key, *header.sequence, units));
  counts_.exporters(sequences_.streams());
}

// Releases the parked datagrams of the bringer's exporter and Source ID that lacked one of the
// templates it taught, in parking order: a datagram is decoded again only for a template it waits
// for, so no sequence of datagrams makes parked ones go round without end.
void DatagramProcessor::release_parked(const RawPacket& bringer,
                                       const decoder::ExportPacket& outcome, Processed& result) {
  const std::vector<std::uint16_t>& learned = outcome.learned_templates;
  if (learned.empty()) return;
  templates_changed_ = true;
  const bool ipfix = outcome.header.version == 10;
  const auto is_released = [&](const Parked& p) {
    if (p.source_id != outcome.header.source_id || p.ipfix != ipfix ||
        p.packet.client.host != bringer.client.host || p.packet.stream != bringer.stream ||
        (ipfix && p.packet.client.port != bringer.client.port)) {
      return false;
    }
    if (p.lacked.empty()) return true;  // kept across a restart: not known
    return std::any_of(p.lacked.begin(), p.lacked.end(), [&](std::uint16_t id) {
      return std::find(learned.begin(), learned.end(), id) != learned.end();
    });
  };
  std::deque<Parked> kept;
  for (Parked& p : to_retry) {
    if (is_released(p)) {
      parked_shares_.remove(p.packet.client.host, p.bytes);
      p.packet.retried = true;
      result.released.push_back(std::move(p.packet));
    } else {
      kept.push_back(std::move(p));
    }
  }
  to_retry.swap(kept);
  if (!result.released.empty() && common::log::enabled(common::Level::kDebug)) {
    result.lines.push_back({common::Level::kDebug, "Received new template(s)"});
    result.lines.push_back({common::Level::kDebug, "Will re-attempt to decode " +
                                                       std::to_string(result.released.size()) +
                                                       " old v9 ExportPackets"});
  }
}

// Makes room first within the exporter's own share, then within the limits for all, and only then
// admits the datagram. The lacked template IDs decide later what releases it; an empty list means
// they are unknown.
void DatagramProcessor::park(RawPacket packet, const decoder::ExportHeader& header,
                             std::vector<std::uint16_t> lacked) {
  const std::string& exporter = packet.client.host;
  const std::size_t bytes = datagram_bytes(packet);
  // With a share of 1000 bytes, 900 held and 200 arriving, the oldest go until at most 800 remain.
  // The loop also ends when this exporter has nothing left to drop.
  while (parked_shares_.of(exporter) + bytes > limits_.parked_bytes_per_exporter &&
         drop_oldest_parked_of(exporter)) {
  }
  // For the common limits the exporter that largest_or() names gives way, oldest datagram first,
  // which need not be the one now sending.
  while ((to_retry.size() >= limits_.parked ||
          parked_shares_.total() + bytes > limits_.parked_bytes) &&
         drop_oldest_parked_of(parked_shares_.largest_or(exporter))) {
  }
  // The loops may have ended for want of anything to drop, so the limits are tested again before
  // admission.
  if (parked_shares_.of(exporter) + bytes > limits_.parked_bytes_per_exporter ||
      parked_shares_.total() + bytes > limits_.parked_bytes || to_retry.size() >= limits_.parked) {
    ++retry_dropped_;  // larger than a share by itself
    counts_.dropped(DropCause::kParkedFull, exporter, 1);
    return;
  }
  // Must precede the push below: `exporter` refers to the host string inside the packet that is
  // moved there.
  parked_shares_.add(exporter, bytes);
  // A parked datagram may wait an hour: it moves out of the pool's reserve, which is for the
  // input queue's brief stays (the block is the same size, and so are the bytes counted).
  if (DatagramPool::shared().holds_reserved(packet.data.data())) {
    packet.data = DatagramBytes(packet.data.view(), DatagramPool::Stay::kLong);
  }
  // The size is stored as counted, so that removal later subtracts exactly what was added.
  to_retry.push_back(
      Parked{std::move(packet), header.source_id, header.version == 10, std::move(lacked), bytes});
}

// Returns false when the exporter has nothing parked, which is what ends the loops in park().
bool DatagramProcessor::drop_oldest_parked_of(const std::string& exporter) {
  // New datagrams join at the back, so the first match is the exporter's oldest.
  const auto oldest = std::find_if(to_retry.begin(), to_retry.end(), [&](const Parked& p) {
    return p.packet.client.host == exporter;
  });
  if (oldest == to_retry.end()) return false;
  // Counted first: `exporter` may name the share that the removal ends.
  counts_.dropped(DropCause::kParkedFull, exporter, 1);
  parked_shares_.remove(exporter, oldest->bytes);
  to_retry.erase(oldest);
  ++retry_dropped_;
  return true;
}

// A line over the limit is discarded here and appears only in the sum that report_drops() logs;
// the callers have already counted the drop.
void DatagramProcessor::report_bad_datagram(std::string line, std::vector<common::LogLine>& lines) {
  if (bad_lines_.admit()) lines.push_back({common::Level::kError, std::move(line)});
}

bool DatagramProcessor::report_due() const {
  // Measured on the steady clock, so setting the system time neither hastens nor delays a report.
  return clock_.steady_now() - last_drop_report_ >=
         std::chrono::duration<double>(kDropReportSeconds);
}

std::vector<common::LogLine> DatagramProcessor::report_drops(IntakeDrops intake) {
  last_drop_report_ = clock_.steady_now();
  counts_.dropped(DropCause::kKernel, intake.kernel);
  counts_.dropped(DropCause::kInputFull, intake.input);
  std::vector<common::LogLine> lines;
  const auto report = [&](common::Level level, std::size_t count, const std::string& before,
                          const std::string& after) {
    if (count) lines.push_back({level, before + std::to_string(count) + after});
  };
  report(common::Level::kWarning, intake.kernel, "The system dropped ",
         " datagrams since the last report before they could be read: the receive buffer was full");
  report(common::Level::kWarning, intake.input, "Dropped ",
         " datagrams since the last report: the queue of datagrams to decode was full");
  report(common::Level::kWarning, std::exchange(retry_dropped_, 0), "Dropped ",
         " parked v9 datagrams since the last report: too many waiting for templates");
  report(common::Level::kWarning, std::exchange(stream_parked_dropped_, 0), "Dropped ",
         " TCP messages since the last report: their connection closed before their template "
         "came");
  report(common::Level::kWarning, templates_.take_forgotten(), "Forgot ",
         " templates since the last report: too many for their exporter or in all");
  report(common::Level::kWarning, old_lines_.end_period(), "Dropped ",
         " more old and undecodable v9 ExportPackets since the last report");
  report(common::Level::kError, bad_lines_.end_period(), "Ignored ",
         " more datagrams that could not be decoded since the last report");
  report(common::Level::kInfo, restart_lines_.end_period(), "Noticed ",
         " more exporter restarts since the last report: the templates sent before each are "
         "forgotten");
  return lines;
}

}  // namespace collector
