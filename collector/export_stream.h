// The export stream: one NetFlowListener, created and started at the first request, for as long
// as its one consumer takes exports. Its clean-up (stop, then join) runs when the consumer is
// done with it, whatever the reason: `close`, or the stream's destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collector/netflow_listener.h"

namespace collector {

// The user interrupted the program while it waited for an export.
class Interrupted : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

class ExportStream {
 public:
  ExportStream(std::string host, std::int64_t port, const common::Clock& clock = common::system_clock());
  ~ExportStream() { close(); }
  ExportStream(const ExportStream&) = delete;
  ExportStream& operator=(const ExportStream&) = delete;

  // The next export, waiting as long as it takes. Throws the listener's construction failure
  // (at the first request), Interrupted after `interrupt`, or ListenerFailed.
  ReceivedExport next();
  // An export that is already waiting, if any.
  std::optional<ReceivedExport> next_if_ready();
  // Ends a wait in `next`; safe from another thread.
  void interrupt();
  void close();

 private:
  NetFlowListener& listener();

  std::string host_;
  std::int64_t port_;
  const common::Clock& clock_;
  std::mutex mutex_;  // guards listener_ and interrupted_ against `interrupt`
  std::unique_ptr<NetFlowListener> listener_;
  bool interrupted_ = false;
};

// get_export_packets(host, port): the export stream for one consumer.
inline std::unique_ptr<ExportStream> get_export_packets(const std::string& host, std::int64_t port) {
  return std::make_unique<ExportStream>(host, port);
}

}  // namespace collector
