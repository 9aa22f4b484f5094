#include "tests/support/stream_sender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace test_support {
namespace {

SSL* ssl_of(void* p) { return static_cast<SSL*>(p); }

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

StreamSender::StreamSender(std::uint16_t port, std::optional<Tls> tls, const std::string& host,
                           const std::string& source) {
  const bool ipv6 = host.find(':') != std::string::npos;
  fd_ = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage to{};
  socklen_t length = 0;
  if (ipv6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    length = sizeof(a);
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    length = sizeof(a);
  }
  // A send buffer of its own size, whatever the system's tcp_wmem lets it grow to: a test that
  // sends more than flowtap and the kernel hold sees the sender held back on every machine.
  const int send_buffer = 256 << 10;
  if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  if (!source.empty() && fd_ >= 0) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&from), sizeof(from)) != 0) {
      const int error = errno;
      ::close(fd_);
      throw std::runtime_error("bind " + source + ": " + std::system_category().message(error));
    }
  }
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), length) != 0) {
    const int error = errno;
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("connect: " + std::system_category().message(error));
  }
  if (tls) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ctx_ = ctx;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    // A send held back returns what went out so far, and the next one goes on from there.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (!tls->cert.empty()) {
      SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str());
      SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM);
    }
    if (tls->tls12) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL* ssl = SSL_new(ctx);
    ssl_ = ssl;
    SSL_set_fd(ssl, fd_);
    if (!tls->session.empty()) {
      const auto* der = reinterpret_cast<const unsigned char*>(tls->session.data());
      SSL_SESSION* session = d2i_SSL_SESSION(nullptr, &der, static_cast<long>(tls->session.size()));
      if (session != nullptr) SSL_set_session(ssl, session);  // else resumed() stays false
      SSL_SESSION_free(session);
    }
    handshake_ok_ = SSL_connect(ssl) == 1;
    ERR_clear_error();
  }
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

StreamSender::~StreamSender() {
  close();
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::uint16_t StreamSender::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  // The port stands at the same place in both families' addresses.
  return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

bool StreamSender::resumed() const { return ssl_ && SSL_session_reused(ssl_of(ssl_)) == 1; }

std::string StreamSender::session(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (ssl_) {
    if (SSL_SESSION* session = SSL_get1_session(ssl_of(ssl_))) {
      std::string der;
      if (SSL_SESSION_is_resumable(session) == 1) {
        der.resize(static_cast<std::size_t>(i2d_SSL_SESSION(session, nullptr)));
        auto* to = reinterpret_cast<unsigned char*>(der.data());
        i2d_SSL_SESSION(session, &to);
      }
      SSL_SESSION_free(session);
      if (!der.empty()) return der;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0) return "";
    char buffer[256];
    std::size_t got = 0;
    if (SSL_read_ex(ssl_of(ssl_), buffer, sizeof(buffer), &got) != 1) {
      const int error = SSL_get_error(ssl_of(ssl_), 0);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) return "";
    }
  }
  return "";
}

std::size_t StreamSender::send(const std::string& bytes, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  std::size_t sent = 0;
  while (sent < bytes.size() && fd_ >= 0) {
    ssize_t n = 0;
    short wait_for = POLLOUT;
    if (ssl_) {
      std::size_t written = 0;
      if (SSL_write_ex(ssl_of(ssl_), bytes.data() + sent, bytes.size() - sent, &written) == 1) {
        n = static_cast<ssize_t>(written);
      } else {
        const int error = SSL_get_error(ssl_of(ssl_), 0);
        ERR_clear_error();
        if (error != SSL_ERROR_WANT_WRITE && error != SSL_ERROR_WANT_READ) return sent;
        if (error == SSL_ERROR_WANT_READ) wait_for = POLLIN;
        n = -1;
        errno = EAGAIN;
      }
    } else {
      n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    }
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return sent;
    pollfd p{fd_, wait_for, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0) return sent;
  }
  return sent;
}

bool StreamSender::closed_by_peer(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  char buffer[4096];
  while (fd_ >= 0) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) == 0) return false;
    if (ssl_) {
      std::size_t got = 0;
      if (SSL_read_ex(ssl_of(ssl_), buffer, sizeof(buffer), &got) == 1) continue;
      const int error = SSL_get_error(ssl_of(ssl_), 0);
      ERR_clear_error();
      if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) continue;
      return true;
    }
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
  return true;
}

void StreamSender::close() {
  if (ssl_) {
    SSL_shutdown(ssl_of(ssl_));
    SSL_free(ssl_of(ssl_));
    ssl_ = nullptr;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace test_support
