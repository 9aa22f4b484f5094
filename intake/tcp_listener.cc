#include "intake/tcp_listener.h"

#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "intake/exporter_address.h"

namespace collector {
namespace {

constexpr int kPollMs = 500;
// While a connection waits for memory, the thread looks again this often: the processing thread
// frees room at its own pace and does not wake this one.
constexpr int kPausedPollMs = 5;
// After EMFILE (no descriptor left) accepting waits this long, rather than waking for the same
// pending connection again and again.
constexpr double kAcceptPauseSeconds = 0.1;
constexpr int kAcceptsPerWake = 64;
// Reads from one connection before the others have their turn: 16 messages of two reads each.
constexpr int kReadsPerTurn = 32;
constexpr int kBacklog = 128;
// Each connection's receive buffer in the kernel (the system doubles it), inherited from the
// listening socket: what a peer can have sent that flowtap has not read is bounded per
// connection, rather than growing to net.ipv4.tcp_rmem's maximum (32 MiB on some systems) for
// each, and a full input queue holds an exporter back within a few MiB. At 50 ms round trip a
// window of this size carries some 40 MB/s, more than flowtap stores.
constexpr int kReceiveBuffer = 1 << 20;

[[noreturn]] void fail(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::system_category().message(error));
}

// A listening socket for `where`, dual-stack as the UDP socket is. -1 with errno set when the
// family is not there.
int open_socket(const ListenAddress& where) {
  const int fd = ::socket(where.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  const int on = 1;
  // A restart binds again while the last run's connections wait out TIME_WAIT; on Linux this
  // never lets two listeners share the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
  if (where.family == AF_INET6) {
    const int off = 0;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off)) != 0 && where.dual_stack) {
      const int error = errno;
      ::close(fd);
      fail("setsockopt(IPV6_V6ONLY)", error);
    }
  }
  return fd;
}

double seconds_between(common::Clock::Instant from, common::Clock::Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

}  // namespace

QueuingTcpListener::QueuingTcpListener(const std::string& host, const TcpIntakeSettings& settings,
                                       common::BoundedQueue<RawPacket>& queue,
                                       std::size_t stream_bytes, const common::Clock& clock,
                                       DatagramCounts& counts, StreamCounts& streams,
                                       ExporterFilter allowed)
    : settings_(settings),
      queue_(queue),
      stream_bytes_(stream_bytes),
      clock_(clock),
      counts_(counts),
      streams_(streams),
      allowed_(std::move(allowed)) {
  const std::int64_t port = settings.port.value_or(0);
  ListenAddress where = listen_address(host, port);
  listener_ = open_socket(where);
  if (listener_ < 0 && where.dual_stack && errno == EAFNOSUPPORT) {
    where = ipv4_fallback(where);
    listener_ = open_socket(where);
  }
  if (listener_ < 0) fail("socket", errno);
  if (::bind(listener_, reinterpret_cast<const sockaddr*>(&where.address), where.length) != 0 ||
      ::listen(listener_, kBacklog) != 0) {
    const int error = errno;
    ::close(listener_);
    fail("[Errno " + std::to_string(error) + "] bind TCP " + host_and_port(host, port), error);
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &length);
  port_ = exporter_of(bound).port;
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    const int error = errno;
    ::close(listener_);
    fail("eventfd", error);
  }
}

QueuingTcpListener::~QueuingTcpListener() {
  connections_.clear();
  if (listener_ >= 0) ::close(listener_);
  ::close(wake_);
}

void QueuingTcpListener::stop() {
  stop_requested_ = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof(one));
}

void QueuingTcpListener::abandon() {
  abandoned_ = true;
  stop();
}

// The loop: wait for a socket (or for memory, while a connection is paused), accept, move paused
// connections on, read the ready ones, close what has been idle or handshaking too long, and
// after a stop end once every connection is read out.
void QueuingTcpListener::serve_forever() {
  pthread_setname_np(pthread_self(), "flowtap-tcp");
  std::vector<pollfd> fds;
  std::vector<TcpConnection*> polled;
  bool more = false;  // a connection had more to read than its turn, or TLS holds bytes
  while (!abandoned_) {
    if (stop_requested_ && !draining_) begin_drain();
    fds.assign({pollfd{wake_, POLLIN, 0}});
    if (listener_ >= 0 && clock_.steady_now() >= accept_paused_until_ && !handshakes_full())
      fds.push_back(pollfd{listener_, POLLIN, 0});
    polled.clear();
    for (const auto& c : connections_) {
      if (c->paused) continue;
      fds.push_back(pollfd{c->fd(), static_cast<short>(c->wants_write() ? POLLOUT : POLLIN), 0});
      polled.push_back(c.get());
    }
    ::poll(fds.data(), fds.size(), poll_timeout(more));
    if (abandoned_) break;
    if (fds[0].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto ignored = ::read(wake_, &count, sizeof(count));
      continue;  // a stop: begin the drain first
    }
    const std::size_t first = fds.size() - polled.size();
    if (first == 2 && (fds[1].revents & POLLIN)) accept_ready(listener_);
    queue_ends();
    more = false;
    std::size_t index = first;
    for (auto it = connections_.begin(); it != connections_.end();) {
      TcpConnection& c = **it;
      const bool was_polled = index < fds.size() && polled[index - first] == &c;
      const bool ready = was_polled && fds[index].revents != 0;
      if (was_polled) ++index;
      bool open = true;
      if (c.paused) {
        if (move_on(c)) {
          c.paused = false;
          open = service(c, more);
        }
      } else if (ready || c.buffered()) {
        open = service(c, more);
      }
      // A paused connection is not read whatever TLS holds of it: it is looked at again after
      // kPausedPollMs, not at once (that would spin until the queue has room).
      if (!c.paused && c.buffered()) more = true;
      if (!open) {
        it = connections_.erase(it);
        continue;
      }
      ++it;
    }
    expire(clock_.steady_now());
    streams_.open(connections_.size());
    if (draining_ && std::all_of(connections_.begin(), connections_.end(),
                                 [&](const auto& c) { return drain_done(*c); })) {
      break;
    }
  }
  for (auto& c : connections_) close(*c, StreamEnd::kStop, "");
  connections_.clear();
  streams_.open(0);
  drained_ = true;
  queue_.wake_consumer();  // the processing thread, draining, sees it without waiting
}

int QueuingTcpListener::poll_timeout(bool more) const {
  if (more) return 0;
  const bool paused = std::any_of(connections_.begin(), connections_.end(),
                                  [](const auto& c) { return c->paused; });
  if (paused || !ends_.empty()) return kPausedPollMs;
  return kPollMs;
}

bool QueuingTcpListener::accept_ready(int listener) {
  for (int i = 0; i < kAcceptsPerWake; ++i) {
    if (handshakes_full()) return false;  // the rest wait in the backlog
    sockaddr_storage peer{};
    socklen_t length = sizeof(peer);
    const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        accept_paused_until_ = clock_.after(kAcceptPauseSeconds);
        const int error = errno;
        keep(common::Level::kWarning, &refused_lines_, [&] {
          return "Cannot accept IPFIX connections for now: " +
                 std::system_category().message(error);
        });
      }
      return false;
    }
    ClientAddress exporter = exporter_of(peer);
    if (auto refused = refusal(peer, exporter)) {
      refuse(fd, exporter, refused->first, refused->second);
    } else {
      streams_.accepted(exporter.host);
      const auto now = clock_.steady_now();
      connections_.push_back(
          std::make_unique<TcpConnection>(fd, exporter, next_stream_++, settings_.tls.get(), now));
      TcpConnection& c = *connections_.back();
      c.slot = slots_.take(exporter.host);
      if (c.handshaking()) c.handshake_slot = handshakes_.take(exporter.host);
      if (!c.handshaking()) {
        keep(common::Level::kInfo, &connection_lines_,
             [&] { return "Accepted an IPFIX connection from " + describe(c.peer()); });
      }
    }
  }
  return true;
}

// A closed connection counts until its end is in the queue: while the queue is full, a peer that
// connects and closes again and again would pile the ends up without a bound. One address may
// not take every slot, nor (with TLS) every handshake, whether it finishes them or not.
std::optional<std::pair<Refusal, std::string>> QueuingTcpListener::refusal(
    const sockaddr_storage& address, const ClientAddress& peer) const {
  if (!allowed_.allows(address)) return std::pair(Refusal::kNotAllowed, "not in AllowedExporters");
  if (slots_.total() >= settings_.connections) {
    return std::pair(Refusal::kLimit,
                     "TcpConnections (" + std::to_string(settings_.connections) + ") are open" +
                         (ends_.empty() ? std::string()
                                        : " or closing (" + std::to_string(ends_.size()) +
                                              " wait for room in the input queue)"));
  }
  if (slots_.held(peer.host) >= settings_.connections_per_exporter) {
    return std::pair(Refusal::kLimit, "TcpConnectionsPerExporter (" +
                                          std::to_string(settings_.connections_per_exporter) +
                                          ") are open from this address");
  }
  if (settings_.tls && handshakes_.held(peer.host) >= kHandshakesPerAddress) {
    return std::pair(Refusal::kLimit, std::to_string(kHandshakesPerAddress) +
                                          " TLS handshakes from this address are under way");
  }
  return std::nullopt;
}

bool QueuingTcpListener::handshakes_full() const {
  return settings_.tls && handshakes_.total() >= kHandshakes;
}

void QueuingTcpListener::refuse(int fd, const ClientAddress& peer, Refusal cause,
                                const std::string& why) {
  // Counted before the close: whoever sees the connection closed also sees it counted.
  streams_.refused(cause, peer.host);
  ::close(fd);
  keep(common::Level::kWarning, &refused_lines_,
       [&] { return "Refusing an IPFIX connection from " + describe(peer) + ": " + why; });
}

bool QueuingTcpListener::service(TcpConnection& c, bool& more) {
  if (c.handshaking()) {
    if (c.step_handshake()) {
      finish_handshake(c);
    } else if (c.failed()) {
      const bool certificate = c.certificate_refused();
      streams_.refused(certificate ? Refusal::kCertificate : Refusal::kHandshake, c.peer().host);
      keep(common::Level::kWarning, &refused_lines_, [&] {
        return "Refusing an IPFIX connection from " + describe(c.peer()) +
               (certificate ? ": its certificate was not accepted: " : ": TLS handshake failed: ") +
               c.reason();
      });
      return false;
    } else {
      return true;
    }
  }
  for (int reads = 0;; ++reads) {
    // What the last read completed is queued before the next read.
    if (!move_on(c)) {
      c.paused = true;
      return true;
    }
    if (c.framer().waiting() == MessageFramer::Step::kMalformed) {
      close(c, StreamEnd::kMalformed, c.framer().error());
      return false;
    }
    if (reads == kReadsPerTurn) {
      more = true;  // the others have their turn; this one is read again at once after
      return true;
    }
    switch (c.read()) {
      case TcpConnection::Read::kBytes:
        break;
      case TcpConnection::Read::kWouldBlock:
        if (c.buffered()) more = true;
        return true;
      case TcpConnection::Read::kEnded:
        if (c.framer().partial() > 0) {
          close(c, StreamEnd::kMalformed,
                "the stream ended inside a message (" + std::to_string(c.framer().partial()) +
                    " of " + std::to_string(c.framer().block_size()) + " bytes)");
        } else {
          close(c, StreamEnd::kPeer, "");
        }
        return false;
      case TcpConnection::Read::kFailed:
        close(c, StreamEnd::kPeer, c.reason());
        return false;
    }
  }
}

bool QueuingTcpListener::move_on(TcpConnection& c) {
  switch (c.framer().waiting()) {
    case MessageFramer::Step::kNeedBlock:
      if (!take_block(c)) return false;
      return c.framer().waiting() != MessageFramer::Step::kMessage || queue_message(c);
    case MessageFramer::Step::kMessage:
      return queue_message(c);
    default:
      return true;
  }
}

// The block for the next message, reserved in the input queue as its message will take it: in
// its exporter's share, and in TCP's share with the queued messages and the other blocks being
// filled (or while nothing is held: a message never waits for good). UDP's datagrams make room
// around it, so that the input queue's budget bounds the blocks too.
bool QueuingTcpListener::take_block(TcpConnection& c) {
  RawPacket message{0, c.peer(), {}};
  message.stream = c.stream();
  const std::size_t bytes =
      queue_.cost_of(message) + DatagramPool::capacity_for(c.framer().block_size());
  if (!queue_.reserve(queue_.owner_of(message), bytes, stream_bytes_)) return false;
  c.reserved = bytes;
  c.framer().take_block();
  c.block_taken(clock_.steady_now());
  return true;
}

bool QueuingTcpListener::queue_message(TcpConnection& c) {
  DatagramBytes bytes = c.framer().take_message();
  RawPacket packet{clock_.now(), c.peer(), std::move(bytes)};
  packet.stream = c.stream();
  // The message takes its block's reservation.
  if (!queue_.offer(std::move(packet), stream_bytes_, c.reserved)) {
    // NOLINTNEXTLINE(bugprone-use-after-move): an offer that fails leaves the packet as it was
    c.framer().put_back(std::move(packet.data));
    return false;
  }
  c.reserved = 0;
  ++c.messages;
  c.message_queued(clock_.steady_now());
  counts_.received();
  counts_.received(c.peer().host, 1);
  return true;
}

void QueuingTcpListener::finish_handshake(TcpConnection& c) {
  c.handshake_slot.release();
  const std::string subject = c.peer_subject();
  keep(common::Level::kInfo, &connection_lines_, [&] {
    return "Accepted an IPFIX connection over TLS from " + describe(c.peer()) +
           (subject.empty() ? std::string(": no certificate shown")
                            : ": certificate subject " + subject);
  });
}

// Closes a connection; its end travels through the queue behind its messages, so that its
// templates are forgotten once they are all decoded.
void QueuingTcpListener::close(TcpConnection& c, StreamEnd cause, const std::string& why) {
  if (c.reserved > 0) {
    RawPacket message{0, c.peer(), {}};
    message.stream = c.stream();
    queue_.release(queue_.owner_of(message), std::exchange(c.reserved, 0));
  }
  streams_.ended(cause, c.peer().host);
  if (cause == StreamEnd::kMalformed) {
    keep(common::Level::kWarning, &malformed_lines_,
         [&] { return "Closing the IPFIX connection from " + describe(c.peer()) + ": " + why; });
  } else if (cause != StreamEnd::kStop) {
    keep(common::Level::kInfo, &connection_lines_, [&] {
      return "The IPFIX connection from " + describe(c.peer()) + " ended after " +
             std::to_string(c.messages) + " messages" + (why.empty() ? "" : ": " + why);
    });
  }
  RawPacket end{clock_.now(), c.peer(), {}};
  end.stream = c.stream();
  end.stream_end = true;
  ends_.push_back({std::move(end), std::move(c.slot)});
  queue_ends();
}

void QueuingTcpListener::queue_ends() {
  while (!ends_.empty()) {
    if (!queue_.offer(std::move(ends_.front().end), std::numeric_limits<std::size_t>::max()))
      return;
    ends_.pop_front();
  }
}

void QueuingTcpListener::expire(common::Clock::Instant now) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    TcpConnection& c = **it;
    if (c.handshaking() && seconds_between(c.accepted_at(), now) > kHandshakeSeconds) {
      streams_.refused(Refusal::kHandshake, c.peer().host);
      keep(common::Level::kWarning, &refused_lines_, [&] {
        return "Refusing an IPFIX connection from " + describe(c.peer()) +
               ": its TLS handshake did not end within " +
               std::to_string(static_cast<int>(kHandshakeSeconds)) + " s";
      });
      connections_.erase(it);
    } else if (c.handshaking() || c.paused) {
      // Waiting for its handshake (above), or for flowtap: its time is not its own.
    } else if (c.framer().held_bytes() > 0) {
      if (seconds_between(c.block_taken_at(), now) > kMessageSeconds) {
        close(c, StreamEnd::kIdle,
              "a message of " + std::to_string(c.framer().block_size()) +
                  " bytes was not whole within " +
                  std::to_string(static_cast<int>(kMessageSeconds)) + " s (" +
                  std::to_string(c.framer().partial()) + " came)");
        connections_.erase(it);
      }
    } else if (seconds_between(c.last_message(), now) > settings_.idle_seconds) {
      close(c, StreamEnd::kIdle,
            "idle for more than " + std::to_string(static_cast<long>(settings_.idle_seconds)) +
                " s (no whole message)");
      connections_.erase(it);
    }
    it = next;
  }
}

// At the stop: no more connections; handshakes not ended are given up (they hold no message);
// what each plain connection's kernel buffer holds now is read before it is closed. Plain peers
// that connected before the stop and still wait in the backlog have sent theirs too: they are
// accepted first (closing the listener would reset them), within TcpConnections as ever.
void QueuingTcpListener::begin_drain() {
  draining_ = true;
  if (listener_ >= 0 && !settings_.tls) {
    while (accept_ready(listener_)) {
    }
  }
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
  for (auto it = connections_.begin(); it != connections_.end();) {
    auto next = std::next(it);
    TcpConnection& c = **it;
    if (c.handshaking()) {
      connections_.erase(it);
    } else if (!settings_.tls) {
      int queued = 0;
      ioctl(c.fd(), FIONREAD, &queued);
      c.left_at_stop = static_cast<std::size_t>(std::max(queued, 0));
    }
    it = next;
  }
}

// Whether a connection has given up all it held at the stop: a message in hand is finished
// first, and TLS is read until its session and socket hold nothing.
bool QueuingTcpListener::drain_done(const TcpConnection& c) const {
  if (c.paused || c.framer().partial() > 0) return false;
  if (c.left_at_stop) return *c.left_at_stop == 0;
  int queued = 0;
  ioctl(c.fd(), FIONREAD, &queued);
  return queued <= 0 && !c.buffered() && !c.wants_write();
}

void QueuingTcpListener::keep(common::Level level, common::LineLimit* limit,
                              const std::function<std::string()>& line) {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  if (limit != nullptr && !limit->admit()) return;
  lines_.push_back({level, line()});
  has_lines_ = true;
  queue_.wake_consumer();  // the processing thread writes it now, not at its next datagram
}

std::vector<common::LogLine> QueuingTcpListener::take_lines() {
  if (!has_lines_) return {};
  std::lock_guard<std::mutex> lock(notes_mutex_);
  has_lines_ = false;
  return std::exchange(lines_, {});
}

std::vector<common::LogLine> QueuingTcpListener::end_period() {
  std::lock_guard<std::mutex> lock(notes_mutex_);
  std::vector<common::LogLine> lines;
  const auto report = [&](common::LineLimit& limit, common::Level level, const std::string& what) {
    if (const std::size_t n = limit.end_period())
      lines.push_back({level, std::to_string(n) + " more " + what + " since the last report"});
  };
  report(refused_lines_, common::Level::kWarning, "IPFIX connections refused");
  report(malformed_lines_, common::Level::kWarning, "IPFIX connections closed as malformed");
  report(connection_lines_, common::Level::kInfo, "IPFIX connections accepted or ended");
  return lines;
}

}  // namespace collector
