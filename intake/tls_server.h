// IPFIX over TLS (RFC 7011 section 10.4.3) for the TCP listener: the server's certificate and
// key, and the authority that exporters' certificates must be signed by, loaded once at start;
// and one TLS session per connection, stepped without blocking on the listener's thread. OpenSSL
// stays behind these two classes.
//
//   TlsServer server = TlsServer::load({"cert.pem", "key.pem", "exporters-ca.pem"});
//   TlsSession session(server, fd);
//   switch (session.handshake()) { case TlsSession::Io::kDone: ... }
#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace collector {

// The TLS settings' files: IpfixTlsCertFile, IpfixTlsKeyFile, IpfixTlsClientCaFile.
struct TlsFiles {
  std::string cert;
  std::string key;
  std::string client_ca;  // empty: exporters need no certificate
};

class TlsServer {
 public:
  // Loads the files. Throws std::runtime_error with a message that names the file and what is
  // wrong: one that cannot be read, a key that others may read (mode shown), a key that is not
  // the certificate's, an authority file that holds no certificate.
  static std::shared_ptr<const TlsServer> load(const TlsFiles& files);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  // Whether exporters must show a certificate signed by the client authority.
  bool verifies_clients() const { return verifies_clients_; }
  void* context() const { return context_; }  // the SSL_CTX, for TlsSession

 private:
  TlsServer() = default;
  void* context_ = nullptr;
  bool verifies_clients_ = false;
};

class TlsSession {
 public:
  enum class Io {
    kDone,       // the handshake is over, or bytes were read
    kWantRead,   // wait until the socket is readable
    kWantWrite,  // wait until it is writable
    kClosed,     // the peer ended the session
    kFailed,     // failure() says why
  };
  struct Read {
    std::size_t bytes = 0;
    Io io = Io::kDone;
  };

  // A server session on the connected socket `fd` (owned by the caller); `server` must outlive it.
  TlsSession(const TlsServer& server, int fd);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // One step of the handshake.
  Io handshake();
  // Reads at most `size` bytes into `to`.
  Read read(char* to, std::size_t size);
  // Whether decrypted bytes wait inside the session (the socket may be empty meanwhile).
  bool pending() const;
  // The peer certificate's subject ("CN=router1,O=Example"), or "" when it showed none.
  std::string peer_subject() const;
  // Why the last step failed: OpenSSL's reason, and the certificate check's when it failed.
  const std::string& failure() const { return failure_; }
  // Whether the handshake failed over the exporter's certificate: none shown, or one that the
  // authority did not sign, or expired.
  bool certificate_refused() const { return certificate_refused_; }

 private:
  Io fail(int result);

  void* ssl_ = nullptr;
  std::string failure_;
  bool certificate_refused_ = false;
};

}  // namespace collector
