/*
 * Moves one connection's bytes from its socket, through TLS if it has a session, into the framer's
 * buffer. The listener's loop calls step_handshake() until it returns true, and only then read().
 * Both leave in wants_write_ the direction the next poll must wait for, and in reason_ the text of
 * a failure.
 */
#include "intake/tcp_connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace collector {

TcpConnection::TcpConnection(int fd, store::ClientAddress peer, std::uint64_t stream,
                             const TlsServer* tls, common::Clock::Instant now)
    : fd_(fd), peer_(std::move(peer)), stream_(stream), accepted_at_(now), last_message_(now) {
  if (tls != nullptr) {
    tls_ = std::make_unique<TlsSession>(*tls, fd_);
    handshaking_ = true;
  }
}

TcpConnection::~TcpConnection() {
  tls_.reset();  // before its socket
  ::close(fd_);
}

bool TcpConnection::step_handshake() {
  switch (tls_->handshake()) {
    case TlsSession::Io::kDone:
      handshaking_ = false;
      wants_write_ = false;
      return true;
    case TlsSession::Io::kWantRead:
      wants_write_ = false;
      return false;
    case TlsSession::Io::kWantWrite:
      wants_write_ = true;
      return false;
    case TlsSession::Io::kClosed:
      failed_ = true;
      reason_ = "the exporter closed the connection";
      return false;
    case TlsSession::Io::kFailed:
      failed_ = true;
      reason_ = tls_->failure();
      return false;
  }
  return false;
}

TcpConnection::Read TcpConnection::read() {
  const std::span<char> room = framer_.room();
  std::size_t got = 0;
  if (tls_) {
    const TlsSession::Read r = tls_->read(room.data(), room.size());
    // Set anew on each read: a TLS read may itself have to send first, and a stale true would
    // leave the loop polling for POLLOUT while data waits.
    wants_write_ = r.io == TlsSession::Io::kWantWrite;
    switch (r.io) {
      case TlsSession::Io::kDone:
        got = r.bytes;
        break;
      case TlsSession::Io::kWantRead:
      case TlsSession::Io::kWantWrite:
        return Read::kWouldBlock;
      case TlsSession::Io::kClosed:
        return Read::kEnded;
      case TlsSession::Io::kFailed:
        reason_ = tls_->failure();
        return Read::kFailed;
    }
  } else {
    const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
    // Zero means end of stream only because room is not empty; a recv of zero bytes would also
    // return 0.
    if (n == 0) return Read::kEnded;
    if (n < 0) {
      // EINTR loses nothing: poll reports the socket again while it holds data.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Read::kWouldBlock;
      reason_ = std::system_category().message(errno);
      return errno == ECONNRESET ? Read::kEnded : Read::kFailed;
    }
    got = static_cast<std::size_t>(n);
    // Bytes that came after the stop can make got larger than what is left: with 100 left and 300
    // read, min takes off 100 and gives 0, where a plain subtraction would wrap.
    if (left_at_stop) *left_at_stop -= std::min(*left_at_stop, got);
  }
  framer_.advance(got);
  return Read::kBytes;
}

}  // namespace collector
