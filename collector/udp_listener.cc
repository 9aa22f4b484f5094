#include "collector/udp_listener.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "collector/collector_metrics.h"
#include "collector/logger.h"

namespace collector {
namespace {

constexpr int kPollMs = 500;
// After a read that found datagrams the intake thread lets the socket gather more for this long
// before it looks again. Under a flood a wakeup otherwise reads two or three datagrams, and the
// wakeups, not the reads, cost most of the thread's time; a millisecond of datagrams fits the
// receive buffer many times over, and no exporter notices a millisecond's delay.
constexpr int kGatherMs = 1;
constexpr int kBatch = 64;
// Batches read before the serving loop looks for a stop again.
constexpr int kRoundsPerPass = 64;
// Batches read at a stop: more than the receive buffer holds of the smallest datagrams.
constexpr int kRoundsAtStop = 2048;
// A burst from busy exporters must fit in the kernel while the intake thread is away. Under a
// flood on two busy CPUs the intake thread falls behind for tens of milliseconds at a time: at
// 8 MiB the kernel then dropped several times more datagrams, a real exporter's among them, than
// at 32 MiB (64 MiB as the kernel counts it). The memory is taken only while a backlog lasts.
constexpr int kReceiveBuffer = 32 * 1024 * 1024;
// The intake thread's nice value. Under CPU contention it must win over decoding and storing:
// what it does not read in time the kernel drops blindly, real exporters' datagrams with the
// rest, while what it reads the input queue drops fairly, a flooding exporter's own first.
constexpr int kIntakeNice = -10;

[[noreturn]] void fail(const std::string& what, int error) {
  // The thread-safe form of strerror.
  throw std::runtime_error(what + ": " + std::system_category().message(error));
}

sockaddr_in resolve(const std::string& host, std::int64_t port) {
  if (port < 0 || port > 65535) throw std::runtime_error("bind(): port must be 0-65535.");
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host.empty() ? "0.0.0.0" : host.c_str(), nullptr, &hints, &found);
  if (rc != 0)
    throw std::runtime_error("[Errno " + std::to_string(rc) + "] " + gai_strerror(rc) + ": " +
                             host);
  sockaddr_in address{};
  std::memcpy(&address, found->ai_addr, sizeof(address));
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// Returns the size the kernel granted, as it states it (twice what was asked when all was), or 0
// when it cannot say.
int enlarge_receive_buffer(int fd) {
  const int size = kReceiveBuffer;
  // SO_RCVBUFFORCE passes the system's limit where we are allowed to; else take what we get.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  }
  int granted = 0;
  socklen_t length = sizeof(granted);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) != 0) return 0;
  return granted;
}

ClientAddress client_of(const sockaddr_in& from) {
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
  return ClientAddress{text, ntohs(from.sin_port)};
}

}  // namespace

void QueuingRequestHandler::handle() {
  collector_metrics().datagrams_received.add();
  queue_.put(RawPacket{clock_.now(), std::move(client_address_), std::move(data_)});
}

QueuingUDPListener::QueuingUDPListener(const std::string& host, std::int64_t port,
                                       common::BoundedQueue<RawPacket>& queue,
                                       const common::Clock& clock, ExporterFilter allowed)
    : queue_(queue), clock_(clock), allowed_(std::move(allowed)) {
  const sockaddr_in address = resolve(host, port);
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) fail("socket", errno);
  if (const int granted = enlarge_receive_buffer(socket_);
      granted > 0 && granted / 2 < kReceiveBuffer) {
    constexpr int kKiB = 1024;
    keep({Level::kInfo, "The socket's receive buffer is " + std::to_string(granted / 2 / kKiB) +
                            " KiB, not " + std::to_string(kReceiveBuffer / kKiB) + " KiB" +
                            ": under a burst the system may drop datagrams before they are read; "
                            "allow it with sysctl net.core.rmem_max=" +
                            std::to_string(kReceiveBuffer)});
  }
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    const int error = errno;
    ::close(socket_);
    socket_ = -1;
    fail("[Errno " + std::to_string(error) + "] bind " + host + ":" + std::to_string(port), error);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    close();
    fail("eventfd", error);
  }
}

QueuingUDPListener::~QueuingUDPListener() {
  close();
  if (wake_ >= 0) ::close(wake_);
}

std::uint16_t QueuingUDPListener::port() const {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

void QueuingUDPListener::serve_forever() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = true;
  }
  // The name shows in top -H, perf and /proc/PID/task/*/comm.
  pthread_setname_np(pthread_self(), "flowtap-intake");
  raise_priority();
  std::array<pollfd, 2> fds{pollfd{socket_, POLLIN, 0}, pollfd{wake_, POLLIN, 0}};
  while (true) {
    const int ready = ::poll(fds.data(), fds.size(), kPollMs);
    if (shutdown_requested_) break;
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      const ReadPass pass = read_ready_datagrams(kRoundsPerPass);
      if (pass.read > 0 && pass.emptied) ::poll(&fds[1], 1, kGatherMs);
    }
  }
  // What the socket holds at the stop was received before it (up to a millisecond's worth waits
  // there after each read): it is read for the stop to store, up to what the buffer can hold.
  read_ready_datagrams(kRoundsAtStop);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    serving_ = false;
  }
  stopped_cv_.notify_all();
}

// Reads what the socket holds, a batch at a time for at most `rounds` batches, and hands each
// datagram to its handler.
QueuingUDPListener::ReadPass QueuingUDPListener::read_ready_datagrams(int rounds) {
  ReadPass pass;
  static thread_local std::vector<char> buffers(kBatch * kMaxDatagram);
  std::array<mmsghdr, kBatch> messages{};
  std::array<iovec, kBatch> vectors{};
  std::array<sockaddr_in, kBatch> senders{};
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kBatch; ++i) {
      vectors[i] = iovec{&buffers[i * kMaxDatagram], kMaxDatagram};
      messages[i].msg_hdr = msghdr{};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    }
    // MSG_TRUNC makes the kernel report a longer datagram's real length.
    const int n = recvmmsg(socket_, messages.data(), kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (n <= 0) {  // nothing left, or a failed read, which is ignored
      pass.emptied = true;
      return pass;
    }
    pass.read += static_cast<std::size_t>(n);
    for (int i = 0; i < n; ++i) {
      const std::size_t length = messages[i].msg_len;
      const sockaddr_in& sender = senders[i];
      if (!allowed_.allows_ipv4(sender.sin_addr.s_addr)) {
        collector_metrics().dropped(DropCause::kNotAllowed).add();
        note(refused_, [&] {
          return "Dropping a datagram from " + describe(client_of(sender)) +
                 ": not in AllowedExporters";
        });
        continue;
      }
      if (length > kMaxDatagram || (messages[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        collector_metrics().dropped(DropCause::kOversized).add();
        note(oversized_, [&] {
          return "Dropping a datagram of " + std::to_string(length) + " bytes from " +
                 describe(client_of(sender)) + ": longer than " + std::to_string(kMaxDatagram);
        });
        continue;
      }
      QueuingRequestHandler(DatagramBytes(std::string_view(&buffers[i * kMaxDatagram], length)),
                            client_of(sender), queue_, clock_)
          .handle();
    }
    if (n < kBatch) {
      pass.emptied = true;
      return pass;
    }
  }
  return pass;
}

std::size_t QueuingUDPListener::take_kernel_drops() {
  // The socket's memory counters include the datagrams the kernel dropped for want of room.
  std::array<std::uint32_t, SK_MEMINFO_VARS> meminfo{};
  socklen_t length = sizeof(meminfo);
  if (socket_ < 0 || getsockopt(socket_, SOL_SOCKET, SO_MEMINFO, meminfo.data(), &length) != 0)
    return 0;
  const std::uint32_t total = meminfo[SK_MEMINFO_DROPS];
  const std::uint32_t dropped = total - kernel_drops_reported_;
  kernel_drops_reported_ = total;
  return dropped;
}

// On Linux the nice value is a thread's own: this raises the intake thread only. It takes
// CAP_SYS_NICE or an RLIMIT_NICE that allows it (LimitNICE=-10 in a systemd unit).
void QueuingUDPListener::raise_priority() {
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kIntakeNice) == 0) return;
  const int error = errno;
  keep({Level::kInfo, "The intake thread keeps its priority (" +
                          std::system_category().message(error) +
                          "): when the CPUs are busy the system may drop datagrams before they are "
                          "read; allow a nice value of " +
                          std::to_string(kIntakeNice) +
                          " (LimitNICE=" + std::to_string(kIntakeNice) + ") to raise it"});
}

void QueuingUDPListener::keep(LogLine line) {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  lines_.push_back(std::move(line));
  has_lines_ = true;
}

void QueuingUDPListener::note(LineLimit& limit, const std::function<std::string()>& line) {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  if (!limit.admit()) return;
  lines_.push_back({Level::kWarning, line()});
  has_lines_ = true;
}

std::vector<LogLine> QueuingUDPListener::take_lines() {
  if (!has_lines_) return {};  // spares the lock for every datagram
  std::lock_guard<std::mutex> lock(notes_mutex_);
  has_lines_ = false;
  return std::exchange(lines_, {});
}

std::vector<LogLine> QueuingUDPListener::end_period() {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  std::vector<LogLine> lines;
  if (const std::size_t n = refused_.end_period()) {
    lines.push_back(
        {Level::kWarning,
         "Dropped " + std::to_string(n) +
             " more datagrams from exporters not in AllowedExporters since the last report"});
  }
  if (const std::size_t n = oversized_.end_period()) {
    lines.push_back(
        {Level::kWarning, "Dropped " + std::to_string(n) + " more datagrams longer than " +
                              std::to_string(kMaxDatagram) + " bytes since the last report"});
  }
  return lines;
}

void QueuingUDPListener::shutdown() {
  shutdown_requested_ = true;
  const std::uint64_t one = 1;
  if (wake_ >= 0) [[maybe_unused]]
    auto ignored = ::write(wake_, &one, sizeof(one));
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_cv_.wait(lock, [&] { return !serving_; });
}

void QueuingUDPListener::close() {
  if (socket_ >= 0) ::close(socket_);
  socket_ = -1;
}

}  // namespace collector
