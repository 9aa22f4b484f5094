// The NetFlow listener: UDP intake on its own thread, and a processing thread that decodes the
// received datagrams one at a time and delivers decoded exports to one consumer.
//
//   NetFlowListener listener("0.0.0.0", 2055);  // binds; intake runs from here on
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
#include <optional>
#include <string>
#include <deque>

#include "collector/bounded_queue.h"
#include "collector/clock.h"
#include "collector/packets.h"
#include "collector/udp_listener.h"
#include "collector/worker_thread.h"
#include "decoder/template_store.h"

namespace collector {

inline constexpr int PACKET_TIMEOUT = 3600;

// Bounds that keep a flood or a stalled store from growing the collector without end.
struct ListenerLimits {
  std::size_t input = 100000;     // datagrams waiting to be decoded; the oldest is dropped
  std::size_t to_retry = 10000;   // parked datagrams; the oldest is dropped
  std::size_t output = 1000;      // decoded exports; decoding waits for room
};

// The processing thread has ended without being asked to: no export will come any more.
class ListenerFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class NetFlowListener {
 public:
  NetFlowListener(const std::string& host, std::int64_t port, const Clock& clock = system_clock(),
                  ListenerLimits limits = {});
  ~NetFlowListener();
  NetFlowListener(const NetFlowListener&) = delete;
  NetFlowListener& operator=(const NetFlowListener&) = delete;

  void start();
  // The next decoded export. Waits up to `timeout` seconds (forever when nullopt); nullopt when
  // the time runs out or, with `block` false, when none is there at once. Throws QueueCancelled
  // after `cancel_get`, and ListenerFailed when the processing thread has died.
  std::optional<ReceivedExport> get(bool block = true, std::optional<double> timeout = std::nullopt);
  // Ends a `get` that is waiting, now and for good (used on an interrupt).
  void cancel_get();
  void stop();
  void join(std::optional<double> timeout = std::nullopt);

  std::uint16_t port() const { return server_.port(); }

 private:
  void run();
  void process(RawPacket packet);
  void release_parked();
  void park(RawPacket packet);
  void report_bad_datagram(const std::string& line);
  void report_drops(bool final_report);

  const Clock& clock_;
  ListenerLimits limits_;
  BoundedQueue<ReceivedExport> output;
  BoundedQueue<RawPacket> input;
  QueuingUDPListener server_;
  WorkerThread thread_;  // the intake thread
  WorkerThread processing_thread_;
  std::atomic<bool> _shutdown{false};
  std::atomic<bool> failed_{false};
  std::string failure_;

  // Owned by the processing thread.
  decoder::TemplateStore templates_;
  std::deque<RawPacket> to_retry;
  std::size_t retry_dropped_ = 0;
  std::size_t bad_lines_ = 0;       // lines about undecodable datagrams in this report period
  std::size_t bad_suppressed_ = 0;  // and those not written
  double last_drop_report_ = 0;
};

}  // namespace collector
