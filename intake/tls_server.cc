#include "intake/tls_server.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "settings/settings_file.h"

namespace collector {
namespace {

constexpr unsigned char kSessionContext[] = "flowtap-ipfix";

SSL_CTX* ctx_of(void* p) { return static_cast<SSL_CTX*>(p); }
SSL* ssl_of(void* p) { return static_cast<SSL*>(p); }

// OpenSSL's queued errors as one text, the queue emptied.
std::string openssl_errors() {
  std::string text;
  while (const unsigned long e = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(e, buffer, sizeof(buffer));
    text += std::string(text.empty() ? "" : "; ") + buffer;
  }
  return text.empty() ? "no reason given" : text;
}

[[noreturn]] void refuse(const std::string& setting, const std::string& file,
                         const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error(setting + " " + file + ": " + what);
}

// The key gives away every exporter's connection to whoever reads it: a file that others may
// read, write or run is refused, whatever its owner meant. Its group may read it (Debian gives
// keys to the ssl-cert group).
void check_key_file(const std::string& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    refuse("IpfixTlsKeyFile", file, std::system_category().message(errno));
  }
  if ((info.st_mode & S_IRWXO) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
    refuse("IpfixTlsKeyFile", file,
           std::string("the private key is open to others (mode ") + mode +
               "): make it readable by its owner only (chmod 600)");
  }
}

}  // namespace

std::shared_ptr<const TlsServer> TlsServer::load(const TlsFiles& files) {
  // Each file is a regular file before OpenSSL opens it: OpenSSL would wait for ever on a FIFO
  // and says only "no start line" of a directory.
  settings::check_readable_file("IpfixTlsCertFile", files.cert);
  settings::check_readable_file("IpfixTlsKeyFile", files.key);
  if (!files.client_ca.empty())
    settings::check_readable_file("IpfixTlsClientCaFile", files.client_ca);
  check_key_file(files.key);
  std::shared_ptr<TlsServer> server(new TlsServer());
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) throw std::runtime_error("TLS: " + openssl_errors());
  server->context_ = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Buffers are freed while a connection is idle; no renegotiation, which a peer could use to
  // make the listener work for nothing; no compression (CRIME).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  // An exporter that reconnects resumes its session with a ticket (TLS 1.2 and 1.3), which
  // holds nothing in flowtap; the session cache, which would keep every session any peer asks
  // for, is off. Sessions are named as this service's: without a name OpenSSL refuses every
  // resumption once exporters' certificates are checked ("session id context uninitialized").
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof(kSessionContext) - 1);
  if (SSL_CTX_use_certificate_chain_file(ctx, files.cert.c_str()) != 1)
    refuse("IpfixTlsCertFile", files.cert, openssl_errors());
  if (SSL_CTX_use_PrivateKey_file(ctx, files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    refuse("IpfixTlsKeyFile", files.key,
           (mismatch ? "not the key of " + files.cert + ": " : std::string()) + openssl_errors());
  }
  if (!files.client_ca.empty()) {
    if (SSL_CTX_load_verify_locations(ctx, files.client_ca.c_str(), nullptr) != 1)
      refuse("IpfixTlsClientCaFile", files.client_ca, openssl_errors());
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(files.client_ca.c_str());
    if (names == nullptr) refuse("IpfixTlsClientCaFile", files.client_ca, "holds no certificate");
    SSL_CTX_set_client_CA_list(ctx, names);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    server->verifies_clients_ = true;
  }
  return server;
}

TlsServer::~TlsServer() { SSL_CTX_free(ctx_of(context_)); }

TlsSession::TlsSession(const TlsServer& server, int fd) {
  SSL* ssl = SSL_new(ctx_of(server.context()));
  if (ssl == nullptr) throw std::runtime_error("TLS: " + openssl_errors());
  ssl_ = ssl;
  SSL_set_fd(ssl, fd);
  SSL_set_accept_state(ssl);
}

TlsSession::~TlsSession() { SSL_free(ssl_of(ssl_)); }

TlsSession::Io TlsSession::handshake() {
  ERR_clear_error();
  errno = 0;
  const int result = SSL_do_handshake(ssl_of(ssl_));
  if (result == 1) return Io::kDone;
  return fail(result);
}

TlsSession::Read TlsSession::read(char* to, std::size_t size) {
  ERR_clear_error();
  errno = 0;
  std::size_t got = 0;
  if (SSL_read_ex(ssl_of(ssl_), to, size, &got) == 1) return {got, Io::kDone};
  return {0, fail(0)};
}

bool TlsSession::pending() const { return SSL_pending(ssl_of(ssl_)) > 0; }

std::string TlsSession::peer_subject() const {
  X509* peer = SSL_get1_peer_certificate(ssl_of(ssl_));
  if (peer == nullptr) return "";
  std::string text;
  if (BIO* bio = BIO_new(BIO_s_mem())) {
    // One line, RFC 2253 order, with UTF-8 kept and control characters escaped.
    X509_NAME_print_ex(bio, X509_get_subject_name(peer), 0,
                       XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    if (length > 0) text.assign(data, static_cast<std::size_t>(length));
    BIO_free(bio);
  }
  X509_free(peer);
  return text;
}

TlsSession::Io TlsSession::fail(int result) {
  SSL* ssl = ssl_of(ssl_);
  switch (SSL_get_error(ssl, result)) {
    case SSL_ERROR_WANT_READ:
      return Io::kWantRead;
    case SSL_ERROR_WANT_WRITE:
      return Io::kWantWrite;
    case SSL_ERROR_ZERO_RETURN:
      return Io::kClosed;
    case SSL_ERROR_SYSCALL:
      if (ERR_peek_error() == 0) {  // the peer closed the connection without close_notify
        failure_ = errno != 0 ? std::system_category().message(errno) : "the peer closed";
        return Io::kClosed;
      }
      break;
    default:
      break;
  }
  const unsigned long first = ERR_peek_error();
  const int reason = ERR_GET_REASON(first);
  const long verified = SSL_get_verify_result(ssl);
  certificate_refused_ = reason == SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE ||
                         reason == SSL_R_CERTIFICATE_VERIFY_FAILED || verified != X509_V_OK;
  failure_ = openssl_errors();
  if (verified != X509_V_OK)
    failure_ += " (" + std::string(X509_verify_cert_error_string(verified)) + ")";
  return Io::kFailed;
}

}  // namespace collector
