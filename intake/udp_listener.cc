#include "intake/udp_listener.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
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

#include "common/logger.h"
#include "intake/exporter_address.h"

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

// A socket for `where`; for a dual-stack address IPV6_V6ONLY is turned off, whatever the system's
// default (net.ipv6.bindv6only). -1 with errno set when the family is not there.
int open_socket(const ListenAddress& where) {
  const int fd = ::socket(where.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || where.family != AF_INET6) return fd;
  const int off = 0;
  if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 && where.dual_stack) {
    const int error = errno;
    ::close(fd);
    fail("setsockopt(IPV6_V6ONLY)", error);
  }
  return fd;
}

// Datagrams read per exporter in one batch, handed to the exporter figures at once: one lock per
// batch rather than per datagram. A batch comes from few exporters, most often from one.
class ReceivedTally {
 public:
  void add(const std::string& exporter) {
    for (auto it = counts_.rbegin(); it != counts_.rend(); ++it) {
      if (it->first == exporter) {
        ++it->second;
        return;
      }
    }
    counts_.emplace_back(exporter, 1);
  }
  void flush(DatagramCounts& counts) {
    for (const auto& [exporter, count] : counts_) counts.received(exporter, count);
    counts_.clear();
  }

 private:
  std::vector<std::pair<std::string, std::uint64_t>> counts_;
};

}  // namespace

void QueuingRequestHandler::handle() {
  counts_.received();
  queue_.put(RawPacket{clock_.now(), std::move(client_address_), std::move(data_)});
}

QueuingUDPListener::QueuingUDPListener(const std::string& host, std::int64_t port,
                                       common::BoundedQueue<RawPacket>& queue,
                                       const common::Clock& clock, DatagramCounts& counts,
                                       ExporterFilter allowed)
    : queue_(queue), clock_(clock), counts_(counts), allowed_(std::move(allowed)) {
  ListenAddress where = listen_address(host, port);
  socket_ = open_socket(where);
  if (socket_ < 0 && where.dual_stack && errno == EAFNOSUPPORT) {
    keep({common::Level::kInfo, "This system has no IPv6 (" +
                                    std::system_category().message(errno) +
                                    "): listening on 0.0.0.0, IPv4 only"});
    where = ipv4_fallback(where);
    socket_ = open_socket(where);
  }
  if (socket_ < 0) fail("socket", errno);
  if (const int granted = enlarge_receive_buffer(socket_);
      granted > 0 && granted / 2 < kReceiveBuffer) {
    constexpr int kKiB = 1024;
    keep({common::Level::kInfo,
          "The socket's receive buffer is " + std::to_string(granted / 2 / kKiB) + " KiB, not " +
              std::to_string(kReceiveBuffer / kKiB) + " KiB" +
              ": under a burst the system may drop datagrams before they are read; "
              "allow it with sysctl net.core.rmem_max=" +
              std::to_string(kReceiveBuffer)});
  }
  if (::bind(socket_, reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0) {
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
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
  // The port stands at the same place in both families' addresses.
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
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
  std::array<sockaddr_storage, kBatch> senders{};
  static thread_local ReceivedTally received;  // its room is reused from batch to batch
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < kBatch; ++i) {
      vectors[i] = iovec{&buffers[i * kMaxDatagram], kMaxDatagram};
      messages[i].msg_hdr = msghdr{};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
      messages[i].msg_hdr.msg_name = &senders[i];
      messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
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
      const sockaddr_storage& sender = senders[i];
      if (!allowed_.allows(sender)) {
        counts_.dropped(DropCause::kNotAllowed, 1);
        note(refused_, [&] {
          return "Dropping a datagram from " + describe(exporter_of(sender)) +
                 ": not in AllowedExporters";
        });
        continue;
      }
      if (length > kMaxDatagram || (messages[i].msg_hdr.msg_flags & MSG_TRUNC)) {
        counts_.dropped(DropCause::kOversized, exporter_of(sender).host, 1);
        note(oversized_, [&] {
          return "Dropping a datagram of " + std::to_string(length) + " bytes from " +
                 describe(exporter_of(sender)) + ": longer than " + std::to_string(kMaxDatagram);
        });
        continue;
      }
      ClientAddress exporter = exporter_of(sender);
      received.add(exporter.host);
      QueuingRequestHandler(DatagramBytes(std::string_view(&buffers[i * kMaxDatagram], length)),
                            std::move(exporter), queue_, clock_, counts_)
          .handle();
    }
    received.flush(counts_);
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
  keep({common::Level::kInfo,
        "The intake thread keeps its priority (" + std::system_category().message(error) +
            "): when the CPUs are busy the system may drop datagrams before they are "
            "read; allow a nice value of " +
            std::to_string(kIntakeNice) + " (LimitNICE=" + std::to_string(kIntakeNice) +
            ") to raise it"});
}

void QueuingUDPListener::keep(common::LogLine line) {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  lines_.push_back(std::move(line));
  has_lines_ = true;
}

void QueuingUDPListener::note(common::LineLimit& limit, const std::function<std::string()>& line) {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  if (!limit.admit()) return;
  lines_.push_back({common::Level::kWarning, line()});
  has_lines_ = true;
}

std::vector<common::LogLine> QueuingUDPListener::take_lines() {
  if (!has_lines_) return {};  // spares the lock for every datagram
  std::lock_guard<std::mutex> lock(notes_mutex_);
  has_lines_ = false;
  return std::exchange(lines_, {});
}

std::vector<common::LogLine> QueuingUDPListener::end_period() {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  std::vector<common::LogLine> lines;
  if (const std::size_t n = refused_.end_period()) {
    lines.push_back(
        {common::Level::kWarning,
         "Dropped " + std::to_string(n) +
             " more datagrams from exporters not in AllowedExporters since the last report"});
  }
  if (const std::size_t n = oversized_.end_period()) {
    lines.push_back({common::Level::kWarning,
                     "Dropped " + std::to_string(n) + " more datagrams longer than " +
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
