/*
 * Hands exports decoded by a NetFlowListener to one consumer, until another thread drains or
 * abandons the stream. Each take goes through `listener()`, which builds the listener at first
 * use; the end reaches the consumer as an exception from `get`, turned here into nullopt with
 * `ended_` set. `mutex_` covers the listener pointer and the stop flags, but waiting for an export
 * happens outside it.
 */
#include "collector/export_stream.h"

#include <utility>

namespace collector {

ExportStream::ExportStream(std::string host, std::int64_t port, const common::Clock& clock,
                           ListenerLimits limits, store::SavedState kept, ExporterFilter allowed)
    : host_(std::move(host)),
      port_(port),
      clock_(clock),
      limits_(limits),
      kept_(std::move(kept)),
      allowed_(std::move(allowed)) {}

NetFlowListener* ExportStream::listener() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returned even while draining, so what is already decoded can still be taken; the flags only
    // keep a new listener from being made.
    if (listener_) return listener_.get();
    if (draining_ || abandoned_) return nullptr;
  }
  auto listener = std::make_unique<NetFlowListener>(host_, port_, clock_, limits_, allowed_);
  // `kept_` is emptied only after the constructor has succeeded: if that throws, `close` still has
  // the state to return.
  listener->restore(std::exchange(kept_, {}));
  listener->start();
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_locked();
    l = listener_.get();
  }
  // A listener never made (it could not bind, or a stop came first) leaves the kept state as it
  // was.
  if (l == nullptr) return Closed{{}, std::exchange(kept_, {})};
  // What is still queued goes with the listener: nothing takes it any more.
  l->cancel_get();
  // Joined without the lock, so a late `drain` or `abandon` need not wait for it; the results are
  // read before the reset destroys the listener.
  l->join();
  Closed closed{l->left_behind(), l->state_to_keep()};
  std::lock_guard<std::mutex> lock(mutex_);
  listener_.reset();
  return closed;
}

}  // namespace collector
