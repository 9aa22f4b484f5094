#include "collector/export_stream.h"

#include <utility>

namespace collector {

ExportStream::ExportStream(std::string host, std::int64_t port, const common::Clock& clock,
                           ListenerLimits limits, store::SavedState kept, ExporterFilter allowed,
                           TcpIntakeSettings tcp)
    : host_(std::move(host)),
      port_(port),
      clock_(clock),
      limits_(limits),
      kept_(std::move(kept)),
      allowed_(std::move(allowed)),
      tcp_(std::move(tcp)) {}

std::unique_ptr<NetFlowListener> ExportStream::make_listener() const {
  return std::make_unique<NetFlowListener>(host_, port_, clock_, limits_, allowed_, tcp_);
}

void ExportStream::open() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (listener_ || draining_ || abandoned_) return;
  }
  // Bound outside the lock: a stop signal's drain or abandon must not wait for it.
  auto listener = make_listener();
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
  // A drain or an abandon that came while the listener was being made applies to it now.
  if (draining_ || abandoned_) stop_locked();
}

void ExportStream::restore(store::SavedState kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_ = std::move(kept);
}

NetFlowListener* ExportStream::listener() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return listener_.get();
    // Abandoned: nothing more is delivered. Draining before the socket was bound: nothing came.
    if (abandoned_ || (draining_ && !listener_)) return nullptr;
  }
  std::unique_ptr<NetFlowListener> made = listener_ ? nullptr : make_listener();
  std::lock_guard<std::mutex> lock(mutex_);
  if (made) listener_ = std::move(made);
  // Also while draining: what was read before the stop is decoded and delivered.
  listener_->restore(std::exchange(kept_, {}));
  listener_->start();
  started_ = true;
  // A drain or an abandon that came while the listener was being made applies to it now.
  if (draining_ || abandoned_) stop_locked();
  if (abandoned_) listener_->cancel_get();
  return listener_.get();
}

std::optional<ReceivedExport> ExportStream::take(bool block, std::optional<double> timeout) {
  NetFlowListener* l = listener();
  if (l == nullptr) {
    ended_ = true;
    return std::nullopt;
  }
  try {
    return l->get(block, timeout);
  } catch (const common::QueueCancelled&) {
    ended_ = true;
    return std::nullopt;
  } catch (const common::QueueClosed&) {
    ended_ = true;
    return std::nullopt;
  }
}

std::optional<ReceivedExport> ExportStream::next() { return take(true); }

std::optional<ReceivedExport> ExportStream::next_if_ready() { return take(false); }

std::optional<ReceivedExport> ExportStream::next_within(double seconds) {
  return take(true, seconds);
}

// Needs `mutex_` held. Without a listener, `stopped_` stays false, so `listener()` can still stop
// one made later.
void ExportStream::stop_locked() {
  if (stopped_ || !listener_) return;
  stopped_ = true;
  listener_->stop();
}

void ExportStream::drain() {
  std::lock_guard<std::mutex> lock(mutex_);
  draining_ = true;
  stop_locked();
}

void ExportStream::abandon() {
  std::lock_guard<std::mutex> lock(mutex_);
  abandoned_ = true;
  stop_locked();
  if (listener_) listener_->cancel_get();
}

std::optional<std::vector<store::SavedTemplate>> ExportStream::take_templates_to_save() {
  std::lock_guard<std::mutex> lock(mutex_);
  return listener_ ? listener_->take_templates_to_save() : std::nullopt;
}

ExportStream::Closed ExportStream::close() {
  NetFlowListener* l = nullptr;
  std::unique_ptr<NetFlowListener> unstarted;
  bool keep = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_locked();
    l = listener_.get();
    // Read from the store and taken out of it (the parked datagrams), or nothing.
    keep = !kept_.templates.empty() || !kept_.parked.empty();
    if (!started_) unstarted = std::move(listener_);
  }
  // A listener never made (it could not bind, or a stop came first) or never started leaves the
  // kept state as it was; what it read was not decoded. Its end shuts the socket.
  if (l == nullptr || unstarted) {
    const LeftBehind left = unstarted ? unstarted->left_behind() : LeftBehind{};
    unstarted.reset();
    return Closed{left, std::exchange(kept_, {}), keep};
  }
  // What is still queued goes with the listener: nothing takes it any more.
  l->cancel_get();
  l->join();
  Closed closed{l->left_behind(), l->state_to_keep()};
  std::lock_guard<std::mutex> lock(mutex_);
  listener_.reset();
  return closed;
}

}  // namespace collector
