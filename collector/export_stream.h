// The export stream: one NetFlowListener, created at `open` (or at the first request) and started
// at the first request, for as long as its one consumer takes exports. Between the two the socket
// is bound and read into the input queue while nothing is decoded yet: the consumer makes the
// store ready meanwhile, whatever that takes, and nothing sent is lost for it. It ends in one of
// two ways: `drain` stops receiving and lets the consumer take everything already decoded before
// the end; `abandon` ends it at once. Its clean-up (stop, then join) runs in `close` or at the
// stream's destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "collector/netflow_listener.h"

namespace collector {

class ExportStream {
 public:
  using LeftBehind = NetFlowListener::LeftBehind;

  // `kept` is what the last run kept (templates, parked datagrams): the listener starts with it.
  // `clock` must outlive the stream (the listener it starts holds it too).
  ExportStream(std::string host, std::int64_t port,
               const common::Clock& clock = common::system_clock(), ListenerLimits limits = {},
               store::SavedState kept = {}, ExporterFilter allowed = {},
               TcpIntakeSettings tcp = {});
  ~ExportStream() { close(); }
  ExportStream(const ExportStream&) = delete;
  ExportStream& operator=(const ExportStream&) = delete;

  // Binds the socket now; datagrams wait in the input queue until the first take starts decoding.
  // Throws the listener's construction failure. Does nothing once there is a listener, or after
  // `drain` or `abandon`.
  void open();
  // Before the first take: what the last run kept (templates, parked datagrams), which decoding
  // starts with, instead of what the constructor was given.
  void restore(store::SavedState kept);

  // The next export, waiting as long as it takes; nullopt once the stream has ended. Throws the
  // listener's construction failure (at the first request) or ListenerFailed.
  std::optional<ReceivedExport> next();
  // An export that is already waiting, if any; nullopt also once the stream has ended.
  std::optional<ReceivedExport> next_if_ready();
  // The next export if one comes within `seconds`; nullopt when none came or the stream has
  // ended (`ended` tells which).
  std::optional<ReceivedExport> next_within(double seconds);
  // True once a take found the stream at its end: nothing more will come.
  bool ended() const { return ended_; }
  // Stops receiving; the stream ends once every export decoded by then has been taken. Safe
  // from another thread.
  void drain();
  // Ends the stream now: a wait in `next` returns, and nothing more is delivered. Safe from
  // another thread.
  void abandon();
  // Changed templates to keep, handed over by the listener from time to time.
  std::optional<std::vector<store::SavedTemplate>> take_templates_to_save();

  struct Closed {
    LeftBehind left;            // received and not delivered (parked datagrams are in to_keep)
    store::SavedState to_keep;  // for the next run; empty once taken by an earlier close
    // False when there is nothing to keep: decoding never started, and nothing of what the last
    // run kept was read from the store (what it kept is still there as it was).
    bool keep = true;
  };
  // Stops and joins the listener; returns what it received and did not deliver, and what to keep.
  Closed close();

 private:
  // The listener, made and started at the first call; nullptr once the stream has ended.
  NetFlowListener* listener();
  std::unique_ptr<NetFlowListener> make_listener() const;
  std::optional<ReceivedExport> take(bool block, std::optional<double> timeout = std::nullopt);
  void stop_locked();

  std::string host_;
  std::int64_t port_;
  const common::Clock& clock_;
  ListenerLimits limits_;
  store::SavedState kept_;  // until the listener starts with it
  ExporterFilter allowed_;
  TcpIntakeSettings tcp_;
  std::mutex mutex_;  // guards the fields below against `drain` and `abandon`
  std::unique_ptr<NetFlowListener> listener_;  // written by the consumer alone, under mutex_
  bool started_ = false;                       // decoding runs
  bool draining_ = false;
  bool abandoned_ = false;
  bool stopped_ = false;
  bool ended_ = false;  // the consumer's own: only its takes set it
};

}  // namespace collector
