#include "collector/export_stream.h"

namespace collector {

ExportStream::ExportStream(std::string host, std::int64_t port, const common::Clock& clock)
    : host_(std::move(host)), port_(port), clock_(clock) {}

NetFlowListener& ExportStream::listener() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interrupted_) throw Interrupted();
    if (listener_) return *listener_;
  }
  auto listener = std::make_unique<NetFlowListener>(host_, port_, clock_);
  listener->start();
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
  if (interrupted_) listener_->cancel_get();
  return *listener_;
}

ReceivedExport ExportStream::next() {
  NetFlowListener& l = listener();
  try {
    return std::move(*l.get());
  } catch (const common::QueueCancelled&) {
    throw Interrupted();
  }
}

std::optional<ReceivedExport> ExportStream::next_if_ready() {
  try {
    return listener().get(false);
  } catch (const common::QueueCancelled&) {
    throw Interrupted();
  }
}

void ExportStream::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  interrupted_ = true;
  if (listener_) listener_->cancel_get();
}

void ExportStream::close() {
  std::unique_ptr<NetFlowListener> listener;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    listener = std::move(listener_);
  }
  if (!listener) return;
  listener->stop();
  listener->join();
}

}  // namespace collector
