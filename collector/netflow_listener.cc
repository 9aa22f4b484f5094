#include "collector/netflow_listener.h"

#include <pthread.h>

#include <chrono>
#include <limits>
#include <map>

#include "collector/collector_health.h"
#include "collector/collector_metrics.h"
#include "collector/connection_metrics.h"
#include "collector/exporter_figures.h"
#include "common/logger.h"
#include "intake/exporter_address.h"

namespace collector {
namespace {

constexpr double kWaitSeconds = 0.5;
// How often changed templates are handed over for keeping, so that a kill keeps all but these last
// seconds.
constexpr double kTemplateSaveSeconds = 5;
constexpr int kGaugeEvery = 256;
constexpr double kTemplateCountSeconds = 1;
// While the TCP connections are read out after a stop, the processing thread looks this often
// whether they are done.
constexpr double kDrainWait = 0.05;

// Writes the start line before the socket is bound, so it stands before a bind failure.
const std::string& announced(const std::string& host, std::int64_t port) {
  common::log::info("Starting the NetFlow listener on " + host_and_port(host, port));
  return host;
}

const std::string& tls_ca(const TcpIntakeSettings& tcp) { return tcp.tls_files.client_ca; }

}  // namespace

NetFlowListener::NetFlowListener(const std::string& host, std::int64_t port,
                                 const common::Clock& clock, ListenerLimits limits,
                                 ExporterFilter allowed, const TcpIntakeSettings& tcp)
    : clock_(clock),
      output(limits.output, common::WhenFull::kWait,
             common::QueueBudget<ReceivedExport>{
                 limits.output_bytes, std::numeric_limits<std::size_t>::max(), export_bytes, {}},
             clock),
      input(limits.input, common::WhenFull::kDropOldest,
            common::QueueBudget<RawPacket>{limits.input_bytes, limits.input_bytes_per_exporter,
                                           datagram_bytes, queue_owner},
            clock),
      server_(announced(host, port), port, input, clock, collector_counts(), allowed),
      processor_(clock, limits.processing, collector_counts()) {
  if (limits.sflow_port) {
    sflow_ = std::make_unique<SflowIntake>(host, *limits.sflow_port, input, clock,
                                           collector_counts(), allowed);
  }
  if (tcp.port) {
    tcp_ = std::make_unique<QueuingTcpListener>(host, tcp, input, limits.input_bytes / 2, clock,
                                                collector_counts(), connection_counts(),
                                                std::move(allowed));
    common::log::info(std::string("Listening for IPFIX over ") + (tcp_->tls() ? "TLS" : "TCP") +
                      " on " + host_and_port(host, tcp_->port()) +
                      (tcp_->tls() && !tcp.tls_files.client_ca.empty()
                           ? ", exporters' certificates checked against " + tls_ca(tcp)
                           : std::string()));
  }
  // Ready once every socket is bound.
  collector_health().bound(true);
  thread_.start([this] { server_.serve_forever(); });
  if (tcp_) tcp_thread_.start([this] { tcp_->serve_forever(); });
}

NetFlowListener::~NetFlowListener() {
  // The processing thread shuts the server down; without one still running, it is done here
  // (shutting down twice does no harm).
  if (!processing_thread_.joinable()) {
    server_.shutdown();
    if (sflow_) sflow_->shutdown();
  }
  if (tcp_) tcp_->abandon();
  _shutdown = true;
  abandoned_ = true;
  input.wake_consumer();
  output.cancel();  // no one takes exports any more: a wait for room ends
  processing_thread_.join();
  thread_.join();
  tcp_thread_.join();
}

void NetFlowListener::start() {
  processing_thread_.start([this] { run(); });
}

std::optional<ReceivedExport> NetFlowListener::get(bool block, std::optional<double> timeout) {
  try {
    if (!block) timeout = 0.0;
    std::optional<common::BoundedQueue<ReceivedExport>::Seconds> wait;
    if (timeout) wait = common::BoundedQueue<ReceivedExport>::Seconds(*timeout);
    return output.get(wait);
  } catch (const common::QueueCancelled&) {
    if (failed_) throw ListenerFailed(failure_);
    throw;
  }
}

void NetFlowListener::cancel_get() {
  abandoned_ = true;
  if (tcp_) tcp_->abandon();
  output.cancel();
}

NetFlowListener::LeftBehind NetFlowListener::left_behind() const {
  return LeftBehind{output.size() + given_up_, input.size(), processor_.parked()};
}

void NetFlowListener::stop() {
  common::log::info("Shutting down the NetFlow listener");
  _shutdown = true;
  input.wake_consumer();  // the processing thread sees the stop without waiting out its wait
}

void NetFlowListener::join(std::optional<double> timeout) {
  thread_.join(timeout);
  processing_thread_.join(timeout);
  tcp_thread_.join(timeout);
}

void NetFlowListener::run() {
  pthread_setname_np(pthread_self(), "flowtap-process");
  try {
    while (!_shutdown) {
      if (processor_.report_due()) report_drops();
      offer_templates();
      common::log::write(server_.take_lines());
      if (sflow_) common::log::write(sflow_->server().take_lines());
      if (tcp_) common::log::write(tcp_->take_lines());
      std::optional<RawPacket> packet =
          input.get(common::BoundedQueue<RawPacket>::Seconds(kWaitSeconds));
      // The gauges cost the queues' locks: set every so many datagrams, and when idle.
      if (!packet || ++since_gauges_ >= kGaugeEvery) update_gauges();
      if (packet) handle(std::move(*packet));
    }
    server_.shutdown();
    if (sflow_) sflow_->shutdown();
    if (tcp_) tcp_->stop();
    drain_received();
  } catch (const std::exception& e) {
    failure_ = std::string("the NetFlow listener's processing ended: ") + e.what();
    failed_ = true;
    output.cancel();
  }
  report_drops();  // what was dropped since the last report is not left unsaid
  server_.shutdown();
  server_.close();
  if (sflow_) sflow_->shutdown();
  if (tcp_) tcp_->abandon();  // after a failure: the connections end with the processing
  collector_health().bound(false);
  output.close();  // the consumer takes what is there, then learns the end
}

void NetFlowListener::offer_templates() {
  const common::Clock::Instant now = clock_.steady_now();
  if (now - last_template_look_ < std::chrono::duration<double>(kTemplateSaveSeconds) ||
      !processor_.templates_changed()) {
    return;
  }
  last_template_look_ = now;
  auto templates = processor_.templates_to_save();
  std::lock_guard<std::mutex> lock(templates_mutex_);
  templates_to_save_ = std::move(templates);
}

std::optional<std::vector<store::SavedTemplate>> NetFlowListener::take_templates_to_save() {
  std::lock_guard<std::mutex> lock(templates_mutex_);
  auto templates = std::move(templates_to_save_);
  templates_to_save_.reset();
  return templates;
}

store::SavedState NetFlowListener::state_to_keep() {
  return store::SavedState{processor_.templates_to_save(), processor_.take_parked()};
}

void NetFlowListener::handle(RawPacket packet) {
  // Reported here rather than by the intake thread, which writes no line about what arrives.
  if (!packet.retried && !packet.stream_end && common::log::enabled(common::Level::kDebug)) {
    common::log::debug("Received " + std::to_string(packet.data.size()) + " bytes of data from " +
                       describe(packet.client));
  }
  Processed processed = processor_.process(std::move(packet));
  common::log::write(processed.lines);
  if (processed.exported) deliver(std::move(*processed.exported));
  // Released datagrams are decoded again behind those already waiting. A TCP connection's
  // messages are decoded at once instead: put back, one could be dropped when its exporter's
  // share is full (the queue holds and never drops them only as they come from the TCP thread),
  // and behind its connection's end it would find its templates gone. A message decoded again
  // releases nothing more, so this goes one call deep.
  for (RawPacket& released : processed.released) {
    released.retried = true;
    if (released.stream != 0) {
      handle(std::move(released));
    } else {
      input.put(std::move(released));
    }
  }
}

// After a stop, with the UDP intake ended: every datagram already received (and those that new
// templates release) is decoded and delivered, and so is every message that the TCP connections
// had been sent before the stop, as the TCP thread reads them out, unless the consumer gives up
// first.
void NetFlowListener::drain_received() {
  while (!abandoned_) {
    // Read before the queue is looked at: once drained, the TCP thread offers nothing more.
    const bool streams_drained = !tcp_ || tcp_->drained();
    std::optional<RawPacket> packet =
        input.get(common::BoundedQueue<RawPacket>::Seconds(streams_drained ? 0 : kDrainWait));
    if (packet) {
      handle(std::move(*packet));
    } else if (streams_drained) {
      return;
    } else {
      common::log::write(tcp_->take_lines());
    }
  }
}

void NetFlowListener::deliver(ReceivedExport received) {
  received.extras = store::render_extras(received.export_packet.flows);
  // Rendered, the elements are not needed any more: freed here, by the thread that made them,
  // rather than by the storing thread, which has the least time to spare.
  if (!received.extras.spans.empty()) {
    for (decoder::FlowRecord& flow : received.export_packet.flows) flow.extra.release();
  }
  // Decoding waits while the consumer is behind, rather than dropping what it decoded, also
  // while draining after a stop. A put that finds no room leaves `received` as it was.
  // NOLINTNEXTLINE(bugprone-use-after-move)
  while (!output.put(std::move(received),
                     common::BoundedQueue<ReceivedExport>::Seconds(kWaitSeconds))) {
    if (abandoned_) {
      ++given_up_;
      return;
    }
  }
}

void NetFlowListener::update_gauges() {
  since_gauges_ = 0;
  // Counting the templates walks the whole store: once a second is enough for a gauge.
  if (const double now = clock_.now(); now - last_template_count_ >= kTemplateCountSeconds) {
    last_template_count_ = now;
    std::map<std::string, std::size_t> held;
    processor_.templates().for_each(
        [&](const std::string& exporter, auto&&...) { ++held[exporter]; });
    exporter_figures().templates_held(held);
  }
  const CollectorMetrics& m = collector_metrics();
  m.parked.set(static_cast<double>(processor_.parked()));
  m.input_queue.set(static_cast<double>(input.size()));
  m.output_queue.set(static_cast<double>(output.size()));
}

void NetFlowListener::report_drops() {
  common::log::write(server_.take_lines());
  std::size_t kernel = server_.take_kernel_drops();
  if (sflow_) {
    common::log::write(sflow_->server().take_lines());
    kernel += sflow_->server().take_kernel_drops();
  }
  if (tcp_) {
    common::log::write(tcp_->take_lines());
    common::log::write(tcp_->end_period());
  }
  common::log::write(processor_.report_drops(IntakeDrops{kernel, input.take_dropped()}));
  common::log::write(server_.end_period());
  if (sflow_) common::log::write(sflow_->server().end_period());
}

}  // namespace collector
