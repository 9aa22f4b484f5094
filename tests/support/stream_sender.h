// An exporter's side of IPFIX over TCP or TLS for tests: a connection to flowtap's TCP listener on
// 127.0.0.1 that sends bytes, with a timeout so that a test sees when flowtap holds it back, and
// that sees when flowtap closes the connection.
//
//   StreamSender plain(listener.tcp_port().value());
//   plain.send(message);
//   StreamSender tls(port, StreamSender::Tls{"client.pem", "client.key"});
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace test_support {

class StreamSender {
 public:
  // A client certificate and key to show (both empty: none). The server is not checked: it is
  // the test's own.
  struct Tls {
    std::string cert;
    std::string key;
    std::string session{};  // one that session() gave, offered for resumption; empty: none
    bool tls12 = false;     // TLS 1.2 at most, else the newest both sides speak
  };

  // Connects at once; throws std::runtime_error when it cannot. With `tls` the TLS handshake runs
  // too; handshake_ok() says whether the client saw it succeed (with TLS 1.3 a client certificate
  // is refused after that, and the connection closed).
  // `host`: 127.0.0.1 or ::1. `source`: the loopback address to connect from (any when empty).
  explicit StreamSender(std::uint16_t port, std::optional<Tls> tls = std::nullopt,
                        const std::string& host = "127.0.0.1", const std::string& source = "");
  ~StreamSender();
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;

  bool handshake_ok() const { return handshake_ok_; }
  // Whether the TLS handshake resumed the session offered.
  bool resumed() const;
  // The TLS session, serialized, once it can be resumed (with TLS 1.3 that takes the ticket the
  // server sends after the handshake, read here); empty when none came within `seconds`.
  std::string session(double seconds = 10);
  // The connection's own port, as flowtap names the exporter.
  std::uint16_t port() const;
  // Sends `bytes`, waiting at most `seconds` for room; returns how many went into the
  // connection (fewer when flowtap held it back that long, or closed it).
  std::size_t send(const std::string& bytes, double seconds = 30);
  // Whether flowtap closed the connection within `seconds`.
  bool closed_by_peer(double seconds = 30);
  // Closes the connection (an exporter that is done).
  void close();

 private:
  int fd_ = -1;
  void* ctx_ = nullptr;  // SSL_CTX and SSL, with TLS
  void* ssl_ = nullptr;
  bool handshake_ok_ = false;
};

}  // namespace test_support
