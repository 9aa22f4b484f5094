// The collector's work on received datagrams, without threads, sockets or waits: decoding with
// the exporters' templates, parking version 9 datagrams that wait for a template and releasing
// them when one comes, the PACKET_TIMEOUT age rule, the drop counts and the limit on lines about
// undecodable datagrams. Each call returns what it decoded, the log lines it has to say and the
// parked datagrams it released; the caller (NetFlowListener, or a test) writes the lines and
// queues the released datagrams again behind those already waiting.
//
//   DatagramProcessor processor(clock, 10000);
//   Processed p = processor.process(std::move(raw));
//   for (RawPacket& r : p.released) input.put(std::move(r));
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "collector/logger.h"
#include "collector/packets.h"
#include "collector/sequence_tracker.h"
#include "common/clock.h"
#include "collector/exporter_restarts.h"
#include "decoder/template_store.h"
#include "store/saved_state.h"

namespace collector {

inline constexpr int PACKET_TIMEOUT = 3600;

// One line for the log, at its level.
struct LogLine {
  Level level;
  std::string text;
  bool operator==(const LogLine&) const = default;
};

// What processing one datagram gave: its decoded export, if it could be decoded now, what to log
// about it, and the parked datagrams that its new templates released, in parking order.
struct Processed {
  std::optional<ReceivedExport> exported;
  std::vector<LogLine> lines;
  std::vector<RawPacket> released;
};

// Drops made before a datagram reaches the processor, counted by its caller since the last report.
struct IntakeDrops {
  std::size_t kernel = 0;  // by the system: the socket's receive buffer was full
  std::size_t input = 0;   // the queue of datagrams to decode was full
};

class DatagramProcessor {
 public:
  // Every drop is counted; the counts are reported at most once a period.
  static constexpr double kDropReportSeconds = 10;
  // Lines about datagrams that cannot be decoded, per report period: a device that floods the
  // port with junk must not flood the log as well. The rest are counted and reported.
  static constexpr std::size_t kBadDatagramLines = 20;

  // `clock` must outlive the processor. At most `max_parked` datagrams wait for templates; past
  // that the oldest is dropped and counted.
  DatagramProcessor(const common::Clock& clock, std::size_t max_parked);

  // Decodes one datagram. One that waits for a template is parked, unless it is older than
  // PACKET_TIMEOUT (from its first receipt); one that teaches new templates releases every
  // parked datagram, to be decoded again like a new one.
  Processed process(RawPacket packet);

  // A drop report is due: a period has passed since the last.
  bool report_due() const;
  // Lines for the drops since the last report (none when nothing was dropped); starts a period.
  std::vector<LogLine> report_drops(IntakeDrops intake);

  std::size_t parked() const { return to_retry.size(); }

  // What flowtap keeps across its restart. Before the first datagram: learns the kept templates
  // and parks the kept datagrams (each with its first receipt time).
  void restore(store::SavedState state);
  // The templates held now, for keeping; clears `templates_changed`.
  std::vector<store::SavedTemplate> templates_to_save();
  // Templates were learned or forgotten since the last `templates_to_save`.
  bool templates_changed() const { return templates_changed_; }
  // Takes the parked datagrams out, in parking order (at the end, for keeping).
  std::vector<store::SavedDatagram> take_parked();
  const decoder::TemplateStore& templates() const { return templates_; }

 private:
  // Follows the exporter's sequence numbers; what they say goes to the collector's metrics.
  void count_sequence(const std::string& exporter, const decoder::ExportPacket& decoded);
  void release_parked(Processed& result);
  void notice_restart(const RawPacket& packet, std::vector<LogLine>& lines);
  void park(RawPacket packet);
  void report_bad_datagram(std::string line, std::vector<LogLine>& lines);

  const common::Clock& clock_;
  const std::size_t max_parked_;
  decoder::TemplateStore templates_;
  ExporterRestarts restarts_;
  bool templates_changed_ = false;
  SequenceTracker sequences_;
  std::deque<RawPacket> to_retry;
  std::size_t retry_dropped_ = 0;
  std::size_t bad_lines_ = 0;       // lines about undecodable datagrams in this report period
  std::size_t bad_suppressed_ = 0;  // and those not written
  double last_drop_report_;
};

}  // namespace collector
