// The NetFlow listener: UDP intake on its own thread, and a processing thread that hands the
// received datagrams one at a time to a DatagramProcessor and delivers the decoded exports to one
// consumer. It owns the queues and threads; what happens to a datagram is the processor's.
//
//   NetFlowListener listener("::", 2055);       // binds; intake runs from here on
//   listener.start();                            // decoding runs from here on
//   ReceivedExport e = listener.get();
//   listener.stop();
//   listener.join();
//
// Version 9 datagrams whose template has not come yet are parked and decoded again once a later
// datagram brings new templates, unless they are older than PACKET_TIMEOUT by then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "collector/sflow_intake.h"
#include "common/bounded_queue.h"
#include "common/clock.h"
#include "common/worker_thread.h"
#include "intake/packets.h"
#include "intake/tcp_listener.h"
#include "intake/udp_listener.h"
#include "process/datagram_processor.h"

namespace collector {

// Bounds that keep a flood or a stalled store from growing the collector without end. Bytes are
// those the items take in memory (datagram_bytes, export_bytes, template_bytes).
struct ListenerLimits {
  std::size_t input = 100000;  // datagrams waiting to be decoded; the oldest is dropped
  std::size_t output = 1000;   // decoded exports; decoding waits for room
  std::size_t input_bytes = 64u << 20;
  std::size_t input_bytes_per_exporter = 16u << 20;
  std::size_t output_bytes = 64u << 20;
  ProcessorLimits processing;  // parked datagrams (the oldest is dropped) and templates
  // Not a limit, but one more thing the listener's settings say: the second UDP port, for sFlow
  // (SflowPort; 0: any free port), on the same host. Unset: none.
  std::optional<std::uint16_t> sflow_port;
};

// The processing thread has ended without being asked to: no export will come any more.
class ListenerFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NetFlowListener {
 public:
  // `clock` must outlive the listener.
  // Datagrams from exporters that `allowed` does not allow are dropped before they are queued,
  // and their TCP connections refused. With `tcp.port` set, IPFIX is taken over TCP (or TLS) on
  // the same host too: half of the input queue's bytes may hold TCP messages.
  NetFlowListener(const std::string& host, std::int64_t port,
                  const common::Clock& clock = common::system_clock(), ListenerLimits limits = {},
                  ExporterFilter allowed = {}, const TcpIntakeSettings& tcp = {});
  ~NetFlowListener();
  NetFlowListener(const NetFlowListener&) = delete;
  NetFlowListener& operator=(const NetFlowListener&) = delete;

  void start();
  // The next decoded export. Waits up to `timeout` seconds (forever when nullopt); nullopt when
  // the time runs out or, with `block` false, when none is there at once. Throws QueueCancelled
  // after `cancel_get`, QueueClosed once the processing thread has ended after `stop` and every
  // export it decoded has been taken, and ListenerFailed when the processing thread has died.
  std::optional<ReceivedExport> get(bool block = true,
                                    std::optional<double> timeout = std::nullopt);
  // Ends a `get` that is waiting, now and for good, and lets the processing thread give up what
  // it holds (used when the collector must stop at once).
  void cancel_get();
  // Stops receiving: the processing thread shuts the server down, decodes every datagram already
  // received (and those that new templates release), delivers the exports, and ends.
  void stop();
  void join(std::optional<double> timeout = std::nullopt);

  // What was received and not delivered; read after `join`.
  struct LeftBehind {
    std::size_t exports = 0;    // decoded, not taken
    std::size_t datagrams = 0;  // not decoded
    std::size_t parked = 0;     // waiting for their templates
  };
  LeftBehind left_behind() const;

  // Before `start`: the templates and parked datagrams the last run kept.
  void restore(store::SavedState state) { processor_.restore(std::move(state)); }
  // The templates to keep, when they changed since the last call (looked at every
  // kTemplateSaveSeconds by the processing thread); safe from another thread.
  std::optional<std::vector<store::SavedTemplate>> take_templates_to_save();
  // After `join`: the templates, and the parked datagrams (taken out), to keep for the next run.
  store::SavedState state_to_keep();

  std::uint16_t port() const { return server_.port(); }
  // The sFlow port's number, when there is one.
  std::optional<std::uint16_t> sflow_port() const {
    return sflow_ ? std::optional<std::uint16_t>(sflow_->port()) : std::nullopt;
  }
  // The TCP listener's port, when there is one.
  std::optional<std::uint16_t> tcp_port() const {
    return tcp_ ? std::optional<std::uint16_t>(tcp_->port()) : std::nullopt;
  }

 private:
  void run();
  void handle(RawPacket packet);
  void offer_templates();
  void drain_received();
  void deliver(ReceivedExport received);
  void report_drops();
  void update_gauges();

  const common::Clock& clock_;
  common::BoundedQueue<ReceivedExport> output;
  common::BoundedQueue<RawPacket> input;
  QueuingUDPListener server_;
  std::unique_ptr<QueuingTcpListener> tcp_;  // with IpfixTcpPort
  common::WorkerThread thread_;              // the intake thread
  common::WorkerThread tcp_thread_;
  common::WorkerThread processing_thread_;
  std::atomic<bool> _shutdown{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> abandoned_{false};
  std::size_t given_up_ = 0;  // decoded exports given up after `cancel_get`
  std::mutex templates_mutex_;
  std::optional<std::vector<store::SavedTemplate>>
      templates_to_save_;                        // guarded by templates_mutex_
  common::Clock::Instant last_template_look_{};  // steady time
  std::string failure_;
  std::unique_ptr<SflowIntake> sflow_;  // the second port, when SflowPort is set
  DatagramProcessor processor_;         // owned by the processing thread
  int since_gauges_ = 0;                // likewise
  double last_template_count_ = 0;      // likewise
};

}  // namespace collector
