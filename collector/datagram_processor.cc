/*
 * Decodes datagrams one at a time and holds back those whose template has not come yet. process()
 * checks for a restarted exporter, decodes against the shared templates_ and then returns the
 * export, parks the datagram or drops it; when new templates were learned, it hands the parked
 * ones back in the result instead of decoding them itself. Templates and parked datagrams can be
 * taken out and restored later. Drops made here go to the metrics at once, while their log lines
 * are limited and summed up by report_drops().
 */
#include "collector/datagram_processor.h"

#include "collector/template_persistence.h"
#include "collector/collector_metrics.h"
#include "decoder/export_decoder.h"

namespace collector {

// Starting from the current time makes the first drop report due a full interval after
// construction, not at once.
DatagramProcessor::DatagramProcessor(const common::Clock& clock, std::size_t max_parked)
    : clock_(clock), max_parked_(max_parked), last_drop_report_(clock.now()) {}

Processed DatagramProcessor::process(RawPacket packet) {
  Processed result;
  notice_restart(packet, result.lines);
  decoder::ExportPacket decoded;
  try {
    decoded = decoder::decode_export(packet.data, templates_, packet.client.host, packet.client.port);
  } catch (const decoder::UnsupportedVersionError& e) {
    collector_metrics().dropped(DropCause::kUnsupportedVersion).add();
    report_bad_datagram(std::string(e.what()) + ", ignoring the packet", result.lines);
    return result;
  } catch (const decoder::MalformedPacketError& e) {
    collector_metrics().dropped(DropCause::kMalformed).add();
    report_bad_datagram(std::string(e.what()) + " from " + describe(packet.client) + ", ignoring the packet",
                        result.lines);
    return result;
  } catch (const decoder::TemplateMissingError& e) {
    // A datagram that fails may still have taught templates, so the flag and the release are
    // handled here as on success.
    templates_changed_ = templates_changed_ || e.learned_new_templates;
    // Must come before park() below: a datagram parked first would be handed straight back with
    // the others.
    if (e.learned_new_templates && !to_retry.empty()) release_parked(result);
    // Measured from the datagram's own ts, which parking keeps, so one that is released and fails
    // again after the timeout is dropped instead of parked once more.
    if (clock_.now() - packet.ts > PACKET_TIMEOUT) {
      collector_metrics().dropped(DropCause::kTooOld).add();
      result.lines.push_back({Level::kWarning, "Dropping an old and undecodable v9 ExportPacket"});
    } else {
      park(std::move(packet));
      if (log::enabled(Level::kDebug)) {
        result.lines.push_back(
            {Level::kDebug, "Failed to decode a v9 ExportPacket - will re-attempt when a new template is discovered"});
      }
    }
    return result;
  }
  if (log::enabled(Level::kDebug)) {  // spares building the line for every datagram
    result.lines.push_back({Level::kDebug, "Processed a v" + std::to_string(decoded.header.version) +
                                               " ExportPacket with " + std::to_string(decoded.header.count) +
                                               " flows."});
  }
  // IPFIX (version 10) parks and releases like version 9.
  const bool has_templates = decoded.header.version == 9 || decoded.header.version == 10;
  if (has_templates && decoded.contains_new_templates) {
    templates_changed_ = true;
    if (!to_retry.empty()) release_parked(result);
  }
  // Has to come before the next line moves the client and the decoded export away.
  count_sequence(packet.client.host, decoded);
  result.exported = ReceivedExport{packet.ts, std::move(packet.client), std::move(decoded)};
  return result;
}

// An exporter that restarted may give its template IDs other layouts: what it taught before the
// restart is forgotten before its datagram is decoded.
void DatagramProcessor::notice_restart(const RawPacket& packet, std::vector<LogLine>& lines) {
  const std::optional<decoder::V9Header> header = decoder::read_v9_header(packet.data);
  if (!header || !restarts_.restarted(packet.client.host, *header)) return;
  templates_.forget_all(packet.client.host, header->source_id, false);
  templates_.forget_all(packet.client.host, header->source_id, true);
  // Forgetting is a change to save as much as learning is; a stored copy left as it was would
  // still hold the old layouts.
  templates_changed_ = true;
  lines.push_back({Level::kInfo, "The exporter " + packet.client.host + " (source ID " +
                                     std::to_string(header->source_id) +
                                     ") restarted: the templates it sent before are forgotten"});
}

void DatagramProcessor::restore(store::SavedState state) {
  restore_templates(state.templates, templates_);
  // Goes through park(), so the limit holds here too: beyond max_parked_ the first ones of the
  // saved list are dropped and counted.
  for (auto& d : state.parked) park(RawPacket{d.ts, std::move(d.client), std::move(d.data)});
}

// Clears the mark that templates changed, so whoever calls this takes on storing the result.
std::vector<store::SavedTemplate> DatagramProcessor::templates_to_save() {
  templates_changed_ = false;
  return saved_templates(templates_);
}

// Empties the queue by moving: the returned list then holds the datagrams alone, and they do not
// count as dropped.
std::vector<store::SavedDatagram> DatagramProcessor::take_parked() {
  std::vector<store::SavedDatagram> parked;
  parked.reserve(to_retry.size());
  for (auto& p : to_retry) parked.push_back({p.ts, std::move(p.client), std::move(p.data)});
  to_retry.clear();
  return parked;
}

void DatagramProcessor::count_sequence(const std::string& exporter, const decoder::ExportPacket& decoded) {
  const decoder::ExportHeader& header = decoded.header;
  if (!header.sequence) return;
  // What the version's sequence number counts: v5 flows, v9 datagrams, IPFIX data records.
  const auto units = static_cast<std::uint32_t>(header.version == 5   ? header.count
                                                : header.version == 9 ? 1
                                                                      : decoded.flows.size());
  const SequenceKey key{exporter, header.source_id, header.version};
  // The units say how far this export moves its stream's sequence: a v5 export of 30 flows by 30,
  // a v9 datagram by 1 whatever it holds.
  collector_metrics().sequence(key, sequences_.observe(key, *header.sequence, units));
  collector_metrics().exporters.set(static_cast<double>(sequences_.streams()));
}

void DatagramProcessor::release_parked(Processed& result) {
  if (log::enabled(Level::kDebug)) {
    result.lines.push_back({Level::kDebug, "Received new template(s)"});
    result.lines.push_back({Level::kDebug, "Will re-attempt to decode " + std::to_string(to_retry.size()) +
                                               " old v9 ExportPackets"});
  }
  for (auto& parked : to_retry) result.released.push_back(std::move(parked));
  to_retry.clear();
}

void DatagramProcessor::park(RawPacket packet) {
  if (to_retry.size() >= max_parked_) {
    // The oldest gives way to the newest: with a limit of 3 and A, B, C parked, D pushes out A.
    to_retry.pop_front();
    ++retry_dropped_;
    collector_metrics().dropped(DropCause::kParkedFull).add();
  }
  to_retry.push_back(std::move(packet));
}

void DatagramProcessor::report_bad_datagram(std::string line, std::vector<LogLine>& lines) {
  // A flood of bad datagrams gets at most kBadDatagramLines lines between two reports; the rest
  // are only counted until report_drops() writes their number and resets the allowance.
  if (bad_lines_ < kBadDatagramLines) {
    ++bad_lines_;
    lines.push_back({Level::kError, std::move(line)});
  } else {
    ++bad_suppressed_;
  }
}

bool DatagramProcessor::report_due() const { return clock_.now() - last_drop_report_ >= kDropReportSeconds; }

std::vector<LogLine> DatagramProcessor::report_drops(IntakeDrops intake) {
  last_drop_report_ = clock_.now();
  // The intake's figures are added, so they must be counts since the last report and not running
  // totals. Parked and undecodable datagrams were counted when they were dropped, and adding them
  // here would count them twice.
  collector_metrics().dropped(DropCause::kKernel).add(intake.kernel);
  collector_metrics().dropped(DropCause::kInputFull).add(intake.input);
  std::vector<LogLine> lines;
  if (intake.kernel) {
    lines.push_back({Level::kWarning, "The system dropped " + std::to_string(intake.kernel) +
                                          " datagrams since the last report before they could be read: "
                                          "the receive buffer was full"});
  }
  if (intake.input) {
    lines.push_back({Level::kWarning, "Dropped " + std::to_string(intake.input) +
                                          " datagrams since the last report: the queue of datagrams to decode was full"});
  }
  if (retry_dropped_) {
    lines.push_back({Level::kWarning, "Dropped " + std::to_string(retry_dropped_) +
                                          " parked v9 datagrams since the last report: too many waiting for templates"});
    retry_dropped_ = 0;
  }
  if (bad_suppressed_) {
    lines.push_back({Level::kError, "Ignored " + std::to_string(bad_suppressed_) +
                                        " more datagrams that could not be decoded since the last report"});
    bad_suppressed_ = 0;
  }
  bad_lines_ = 0;
  return lines;
}

}  // namespace collector
