// The HTTP client over libcurl (OpenSSL): certificates and host names verified, one connection
// reused from request to request, time limits, and redirects followed only to the same scheme,
// host and port (the token travels in the body and must never reach another host).
#pragma once

#include <memory>
#include <string>

#include "uploader/http_client.h"

namespace uploader {

struct HttpLimits {
  long connect_seconds = 10;
  long request_seconds = 60;
  int max_redirects = 5;
};

class CurlHttpClient : public HttpClient {
 public:
  // `ca_file`: a PEM file of authorities to trust instead of the system's (empty: the system's).
  explicit CurlHttpClient(std::string ca_file = "", HttpLimits limits = {});
  ~CurlHttpClient() override;

  long post_json(const std::string& url, const std::string& body) override;

 private:
  struct Handle;
  long post_once(const std::string& url, const std::string& body, std::string& redirect);

  std::unique_ptr<Handle> handle_;
  std::string ca_file_;
  HttpLimits limits_;
};

// True when both URLs have the same scheme, host and port.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace uploader
