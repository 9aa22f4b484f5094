// The collector's work on received datagrams, without threads, sockets or waits: decoding with
// the exporters' templates, parking version 9 and IPFIX datagrams that wait for a template and
// releasing each when a template it lacked comes from its exporter and Source ID, the
// PACKET_TIMEOUT age rule, the bounds on
// parked datagrams and templates (in bytes, in all and per exporter), the drop counts and the
// limits on lines about outside input. Each call returns what it decoded, the log lines it has to
// say and the parked datagrams it released; the caller (NetFlowListener, or a test) writes the
// lines and queues the released datagrams again behind those already waiting.
//
//   DatagramProcessor processor(clock, ProcessorLimits{}, counts);
//   Processed p = processor.process(std::move(raw));
//   for (RawPacket& r : p.released) input.put(std::move(r));
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_shares.h"
#include "common/clock.h"
#include "common/line_limit.h"
#include "common/logger.h"
#include "decoder/decode_options.h"
#include "decoder/template_store.h"
#include "intake/packets.h"
#include "process/exporter_restarts.h"
#include "process/processor_counts.h"
#include "process/sequence_tracker.h"
#include "process/sflow_accounting.h"
#include "store/saved_state.h"

namespace collector {

inline constexpr int PACKET_TIMEOUT = 3600;

// What processing one datagram gave: its decoded export, if it could be decoded now, what to log
// about it, and the parked datagrams that its new templates released, in parking order.
struct Processed {
  std::optional<ReceivedExport> exported;
  std::vector<common::LogLine> lines;
  std::vector<RawPacket> released;
};

// Drops made before a datagram reaches the processor, counted by its caller since the last report.
struct IntakeDrops {
  std::size_t kernel = 0;  // by the system: the socket's receive buffer was full
  std::size_t input = 0;   // the queue of datagrams to decode was full
};

// Bounds of what the processor keeps between datagrams.
struct ProcessorLimits {
  std::size_t parked = 10000;            // datagrams waiting for templates
  std::size_t parked_bytes = 32u << 20;  // their bytes (datagram_bytes), in all
  std::size_t parked_bytes_per_exporter = 4u << 20;
  decoder::TemplateLimits templates;
  decoder::DecodeOptions decoding;  // ExtraFields: keep the elements that have no column
};

// Memory a datagram takes while it waits in a queue or parked.
std::size_t datagram_bytes(const RawPacket& packet);
// Memory a decoded export takes while it waits for the store.
std::size_t export_bytes(const ReceivedExport& received);

class DatagramProcessor {
 public:
  // Every drop is counted; the counts are reported at most once a period.
  static constexpr double kDropReportSeconds = 10;
  // Lines of each kind about outside input (undecodable, too old) per report period. The rest
  // are counted and reported.
  static constexpr std::size_t kBadDatagramLines = 20;

  // `clock` and `counts` (drops, sequence numbers) must outlive the processor. Past a parking
  // bound the exporter's own oldest parked datagram is dropped, or when all are over, the oldest
  // of the exporter that holds the most.
  DatagramProcessor(const common::Clock& clock, ProcessorLimits limits, ProcessorCounts& counts);

  // Decodes one datagram, or one message of a TCP connection (`stream`), whose templates are
  // the connection's own; the connection's end (`stream_end`) forgets them. One that waits for a
  // template is parked, unless it is older than PACKET_TIMEOUT (from its first receipt); one that
  // teaches new or changed templates releases the parked datagrams of its exporter and Source ID
  // that lacked one of them, marked `retried`: decoded again, their own template records are not
  // applied a second time.
  Processed process(RawPacket packet);

  // A drop report is due: a period has passed since the last.
  bool report_due() const;
  // Lines for the drops since the last report (none when nothing was dropped); starts a period.
  std::vector<common::LogLine> report_drops(IntakeDrops intake);

  std::size_t parked() const { return to_retry.size(); }
  std::size_t parked_bytes() const { return parked_shares_.total(); }

  // What flowtap keeps across its restart. Before the first datagram: learns the kept templates,
  // the sampling the exporters announced and their clocks (so that an exporter that rebooted
  // meanwhile is noticed at its first datagram), and parks the kept datagrams (each with its
  // first receipt time).
  void restore(store::SavedState state);
  // The templates, announced sampling and exporters' clocks held now, for keeping; clears
  // `templates_changed`.
  std::vector<store::SavedTemplate> templates_to_save();
  // Templates were learned or forgotten, or sampling announced anew, since the last
  // `templates_to_save`.
  bool templates_changed() const {
    return templates_changed_ || templates_.sampling().changes() != sampling_saved_;
  }
  // Takes the parked datagrams out, in parking order (at the end, for keeping).
  std::vector<store::SavedDatagram> take_parked();
  const decoder::TemplateStore& templates() const { return templates_; }

 private:
  // A parked datagram with the Source ID and protocol that scope the templates it waits for, and
  // the IDs of those it lacked (empty when not known: it was kept across a restart).
  struct Parked {
    RawPacket packet;
    std::uint32_t source_id;
    bool ipfix;
    std::vector<std::uint16_t> lacked;
    std::size_t bytes;
  };

  // Follows the exporter's sequence numbers; what they say goes to `counts_`.
  void count_sequence(const RawPacket& packet, decoder::ExportPacket& decoded,
                      std::vector<common::LogLine>& lines);
  void end_stream(const RawPacket& end);
  // Releases the parked datagrams that lacked a template `outcome` (the bringer's) taught.
  void release_parked(const RawPacket& bringer, const decoder::ExportPacket& outcome,
                      Processed& result);
  void notice_restart(const std::string& exporter, const decoder::ExportHeader& header,
                      std::vector<common::LogLine>& lines);
  void park(RawPacket packet, const decoder::ExportHeader& header,
            std::vector<std::uint16_t> lacked);
  bool drop_oldest_parked_of(const std::string& exporter);
  void report_bad_datagram(std::string line, std::vector<common::LogLine>& lines);

  const common::Clock& clock_;
  const ProcessorLimits limits_;
  ProcessorCounts& counts_;
  decoder::TemplateStore templates_;
  ExporterRestarts restarts_;
  bool templates_changed_ = false;
  std::uint64_t sampling_saved_ = 0;  // the sampling table's changes when last kept
  SequenceTracker sequences_;
  SflowAccounting sflow_;
  std::deque<Parked> to_retry;
  common::ByteShares parked_shares_;  // bytes of `to_retry` per exporter
  std::size_t retry_dropped_ = 0;
  std::size_t stream_parked_dropped_ = 0;           // parked TCP messages whose connection closed
  common::LineLimit bad_lines_{kBadDatagramLines};  // about undecodable datagrams
  common::LineLimit old_lines_{kBadDatagramLines};  // about datagrams too old to park
  common::LineLimit restart_lines_{kBadDatagramLines};  // about exporters that restarted
  // On the steady clock: a step of the system's time neither stops the reports (and with them
  // the line limits' periods and the intake drops' counting) nor hurries them.
  common::Clock::Instant last_drop_report_;
};

}  // namespace collector
