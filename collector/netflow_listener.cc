#include "collector/netflow_listener.h"

#include "collector/logger.h"
#include "decoder/export_decoder.h"

namespace collector {
namespace {

constexpr double kWaitSeconds = 0.5;
constexpr double kDropReportSeconds = 10;
// Lines about datagrams that cannot be decoded, per report period: a device that floods the
// port with junk must not flood the log as well. The rest are counted and reported.
constexpr std::size_t kBadDatagramLines = 20;

// Writes the start line before the socket is bound, so it stands before a bind failure.
const std::string& announced(const std::string& host, std::int64_t port) {
  log::info("Starting the NetFlow listener on " + host + ":" + std::to_string(port));
  return host;
}

}  // namespace

NetFlowListener::NetFlowListener(const std::string& host, std::int64_t port, const Clock& clock,
                                 ListenerLimits limits)
    : clock_(clock),
      limits_(limits),
      output(limits.output, WhenFull::kWait),
      input(limits.input, WhenFull::kDropOldest),
      server_(announced(host, port), port, input, clock) {
  thread_.start([this] { server_.serve_forever(); });
  last_drop_report_ = clock_.now();
}

NetFlowListener::~NetFlowListener() {
  // The processing thread shuts the server down; without one still running, it is done here
  // (shutting down twice does no harm).
  if (!processing_thread_.joinable()) server_.shutdown();
  _shutdown = true;
  processing_thread_.join();
  thread_.join();
}

void NetFlowListener::start() {
  processing_thread_.start([this] { run(); });
}

std::optional<ReceivedExport> NetFlowListener::get(bool block, std::optional<double> timeout) {
  try {
    if (!block) timeout = 0.0;
    std::optional<BoundedQueue<ReceivedExport>::Seconds> wait;
    if (timeout) wait = BoundedQueue<ReceivedExport>::Seconds(*timeout);
    return output.get(wait);
  } catch (const QueueCancelled&) {
    if (failed_) throw ListenerFailed(failure_);
    throw;
  }
}

void NetFlowListener::cancel_get() { output.cancel(); }

void NetFlowListener::stop() {
  log::info("Shutting down the NetFlow listener");
  _shutdown = true;
}

void NetFlowListener::join(std::optional<double> timeout) {
  thread_.join(timeout);
  processing_thread_.join(timeout);
}

void NetFlowListener::run() {
  try {
    while (!_shutdown) {
      report_drops(false);
      std::optional<RawPacket> packet = input.get(BoundedQueue<RawPacket>::Seconds(kWaitSeconds));
      if (packet) process(std::move(*packet));
    }
  } catch (const std::exception& e) {
    failure_ = std::string("the NetFlow listener's processing ended: ") + e.what();
    failed_ = true;
    output.cancel();
  }
  report_drops(true);  // what was dropped since the last report is not left unsaid
  server_.shutdown();
  server_.close();
}

void NetFlowListener::process(RawPacket packet) {
  decoder::ExportPacket decoded;
  try {
    decoded = decoder::decode_export(packet.data, templates_, packet.client.host);
  } catch (const decoder::UnsupportedVersionError& e) {
    report_bad_datagram(std::string(e.what()) + ", ignoring the packet");
    return;
  } catch (const decoder::MalformedPacketError& e) {
    report_bad_datagram(std::string(e.what()) + " from " + describe(packet.client) + ", ignoring the packet");
    return;
  } catch (const decoder::TemplateMissingError& e) {
    if (e.learned_new_templates && !to_retry.empty()) release_parked();
    if (clock_.now() - packet.ts > PACKET_TIMEOUT) {
      log::warning("Dropping an old and undecodable v9 ExportPacket");
    } else {
      park(std::move(packet));
      log::debug("Failed to decode a v9 ExportPacket - will re-attempt when a new template is discovered");
    }
    return;
  }
  if (log::enabled(Level::kDebug)) {  // spares building the line for every datagram
    log::debug("Processed a v" + std::to_string(decoded.header.version) + " ExportPacket with " +
               std::to_string(decoded.header.count) + " flows.");
  }
  if (decoded.header.version == 9 && decoded.contains_new_templates && !to_retry.empty()) {
    release_parked();
  }
  ReceivedExport received{packet.ts, std::move(packet.client), std::move(decoded)};
  // Decoding waits while the consumer is behind, rather than dropping what it decoded. A put
  // that finds no room leaves `received` as it was.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  while (!output.put(std::move(received), BoundedQueue<ReceivedExport>::Seconds(kWaitSeconds))) {
    if (_shutdown) return;
  }
}

// Puts every parked datagram back on `input`, behind those already waiting, in parking order.
void NetFlowListener::release_parked() {
  log::debug("Received new template(s)");
  log::debug("Will re-attempt to decode " + std::to_string(to_retry.size()) + " old v9 ExportPackets");
  for (auto& parked : to_retry) input.put(std::move(parked));
  to_retry.clear();
}

void NetFlowListener::park(RawPacket packet) {
  if (to_retry.size() >= limits_.to_retry) {
    to_retry.pop_front();
    ++retry_dropped_;
  }
  to_retry.push_back(std::move(packet));
}

void NetFlowListener::report_bad_datagram(const std::string& line) {
  if (bad_lines_ < kBadDatagramLines) {
    ++bad_lines_;
    log::error(line);
  } else {
    ++bad_suppressed_;
  }
}

// Every drop is counted; the counts are reported at most once every 10 seconds.
void NetFlowListener::report_drops(bool final_report) {
  const double now = clock_.now();
  if (!final_report && now - last_drop_report_ < kDropReportSeconds) return;
  last_drop_report_ = now;
  const std::size_t input_dropped = input.take_dropped();
  const std::size_t kernel_dropped = server_.take_kernel_drops();
  if (kernel_dropped) {
    log::warning("The system dropped " + std::to_string(kernel_dropped) +
                 " datagrams since the last report before they could be read: the receive buffer was full");
  }
  if (input_dropped) {
    log::warning("Dropped " + std::to_string(input_dropped) +
                 " datagrams since the last report: the queue of datagrams to decode was full");
  }
  if (retry_dropped_) {
    log::warning("Dropped " + std::to_string(retry_dropped_) +
                 " parked v9 datagrams since the last report: too many waiting for templates");
    retry_dropped_ = 0;
  }
  if (bad_suppressed_) {
    log::error("Ignored " + std::to_string(bad_suppressed_) +
               " more datagrams that could not be decoded since the last report");
    bad_suppressed_ = 0;
  }
  bad_lines_ = 0;
}

}  // namespace collector
