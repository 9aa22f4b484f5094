// What the intake and the processing count of the datagrams: those read, and those dropped with
// the cause. The program that runs the stages keeps the figures (flowtap: in its metrics registry
// and its table per exporter) and hands them in at construction, so the stages do not reach up
// for the program's figures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace collector {

// Why a datagram was dropped.
enum class DropCause {
  kKernel,
  kInputFull,
  kParkedFull,
  kTooOld,
  kUnsupportedVersion,
  kMalformed,
  kNotAllowed,
  kOversized,
  // A TCP message that still waited for its template when its connection closed.
  kNoTemplate
};
// kNoTemplate is the last cause.
inline constexpr std::size_t kDropCauses = static_cast<std::size_t>(DropCause::kNoTemplate) + 1;

// Called from the intake thread and the processing thread at once: an implementation is safe
// across threads.
class DatagramCounts {
 public:
  virtual ~DatagramCounts() = default;

  // One datagram read from the socket, counted as it is queued.
  virtual void received() = 0;
  // `count` datagrams read from `exporter` in one batch (its figures, a lock per batch).
  virtual void received(const std::string& exporter, std::uint64_t count) = 0;
  // Drops counted in total only: those of no known exporter (the kernel's, a full queue) and
  // those of senders flowtap does not take from.
  virtual void dropped(DropCause cause, std::uint64_t count) = 0;
  // Drops of an exporter's datagrams: in total and in the exporter's figures.
  virtual void dropped(DropCause cause, const std::string& exporter, std::uint64_t count) = 0;
};

}  // namespace collector
