// The HTTP client over libcurl's multi interface (OpenSSL): several requests in flight,
// connections kept alive and reused, HTTP/2 with multiplexing where the server offers it through
// ALPN, HTTP/1.1 otherwise; certificates and host names verified, time limits, and redirects
// followed only to the same scheme, host and port (the token travels in the body and must never
// reach another host).
#pragma once

#include <map>
#include <memory>
#include <string>

#include "transport/http_client.h"

namespace transport {

struct HttpLimits {
  long connect_seconds = 10;
  long request_seconds = 60;
  int max_redirects = 5;
  // The most connections to the endpoint, open or kept idle, until set_connection_limit; requests
  // beyond wait for one, or share one over HTTP/2.
  long max_connections = 64;
};

// How requests reach the endpoint and prove who sends them.
struct HttpAccess {
  // An HTTP proxy's URL (credentials allowed); an https:// endpoint is reached through it by
  // CONNECT. Empty: none, whatever the environment (https_proxy and the like) says.
  std::string proxy;
  std::string no_proxy;  // hosts reached without the proxy, libcurl's list
  // PEM certificate and key shown when the endpoint asks for one; an empty key: in the
  // certificate's file. Empty certificate: none.
  std::string client_cert_file;
  std::string client_key_file;
};

class CurlHttpClient : public HttpClient {
 public:
  // `ca_file`: a PEM file of authorities to trust instead of the system's (empty: the system's),
  // for the endpoint and for an https:// proxy alike.
  explicit CurlHttpClient(std::string ca_file = "", HttpLimits limits = {}, HttpAccess access = {});
  ~CurlHttpClient() override;

  void start(std::uint64_t tag, HttpRequest request) override;
  std::vector<HttpResult> wait(double seconds) override;
  std::size_t in_flight() const override { return transfers_.size(); }
  void abandon() override;
  void wake() override;
  void set_connection_limit(std::size_t limit) override;

 private:
  struct Multi;
  struct Transfer;
  void begin(Transfer& transfer);
  // The result of a finished transfer, or false when it was sent on to a redirect's target.
  bool finish(Transfer& transfer, int code, HttpResult& result);

  std::unique_ptr<Multi> multi_;
  // Each transfer by its own address, not by its tag: two requests of one tag are two transfers.
  std::map<const Transfer*, std::unique_ptr<Transfer>> transfers_;
  std::string ca_file_;
  HttpLimits limits_;
  HttpAccess access_;
};

// True when both URLs have the same scheme, host and port.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace transport
