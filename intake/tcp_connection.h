// One accepted TCP connection of the IPFIX listener: its socket, its peer, its number (which
// scopes its templates), its TLS session when the listener speaks TLS, and the framer that cuts
// its stream into messages. Owned and used by the listener's thread alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "intake/address_slots.h"
#include "intake/message_framer.h"
#include "intake/tls_server.h"
#include "store/client_address.h"

namespace collector {

class TcpConnection {
 public:
  // What one read gave.
  enum class Read {
    kBytes,       // bytes went into the framer
    kWouldBlock,  // nothing more to read now (wants_write() says which way TLS waits)
    kEnded,       // the peer closed the stream
    kFailed,      // a read or TLS failure: reason() says what
  };

  // Takes `fd` (connected, non-blocking), which the connection closes. With `tls` the connection
  // starts with its TLS handshake.
  TcpConnection(int fd, store::ClientAddress peer, std::uint64_t stream, const TlsServer* tls,
                common::Clock::Instant now);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  int fd() const { return fd_; }
  const store::ClientAddress& peer() const { return peer_; }
  std::uint64_t stream() const { return stream_; }
  MessageFramer& framer() { return framer_; }
  const MessageFramer& framer() const { return framer_; }

  bool handshaking() const { return handshaking_; }
  // One step of the TLS handshake; true once it is done, false while it goes on. Throws nothing:
  // a failure sets failed() and reason().
  bool step_handshake();
  bool failed() const { return failed_; }
  // Whether the handshake failed over the exporter's certificate.
  bool certificate_refused() const { return tls_ && tls_->certificate_refused(); }
  std::string peer_subject() const { return tls_ ? tls_->peer_subject() : std::string(); }

  // Reads once into the framer's room (which must not be empty).
  Read read();
  // Whether the socket must be writable (TLS) rather than readable for the next step.
  bool wants_write() const { return wants_write_; }
  // Whether bytes wait in the TLS session although the socket may hold none.
  bool buffered() const { return tls_ && tls_->pending(); }
  const std::string& reason() const { return reason_; }

  common::Clock::Instant accepted_at() const { return accepted_at_; }
  // When its last whole message was queued (or it was accepted): TcpIdleSeconds counts from it,
  // whatever bytes came since.
  common::Clock::Instant last_message() const { return last_message_; }
  void message_queued(common::Clock::Instant now) { last_message_ = now; }
  // When the block of the message in progress was taken: the message must be whole soon after.
  common::Clock::Instant block_taken_at() const { return block_taken_at_; }
  void block_taken(common::Clock::Instant now) { block_taken_at_ = now; }

  // Waiting for memory: a block for its next message, or room in the queue for the message in
  // hand. A paused connection is not read, so TCP's flow control holds its exporter back.
  bool paused = false;
  // Plain TCP, after flowtap's stop: bytes the kernel still held for it then (read before it is
  // closed). Unset before the stop, and for TLS.
  std::optional<std::size_t> left_at_stop;
  std::uint64_t messages = 0;
  // What the block of the message in progress has reserved in the input queue (0: none).
  std::size_t reserved = 0;
  // Its place among its address's connections, held until its end is queued; and among the TLS
  // handshakes under way, until its handshake ends.
  AddressSlots::Slot slot;
  AddressSlots::Slot handshake_slot;

 private:
  int fd_;
  store::ClientAddress peer_;
  std::uint64_t stream_;
  std::unique_ptr<TlsSession> tls_;
  bool handshaking_ = false;
  bool failed_ = false;
  bool wants_write_ = false;
  std::string reason_;
  MessageFramer framer_;
  common::Clock::Instant accepted_at_;
  common::Clock::Instant last_message_;
  common::Clock::Instant block_taken_at_{};
};

}  // namespace collector
