#include "transport/endpoint_url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace transport {
namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// One part of a parsed URL, or "" when it has none.
std::string part(CURLU* u, CURLUPart which) {
  char* text = nullptr;
  std::string out;
  if (curl_url_get(u, which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
  curl_free(text);
  return out;
}

}  // namespace

std::optional<HttpUrl> parse_http_url(const std::string& url) {
  // libcurl's own parser: what it takes here is what it will connect to.
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<HttpUrl> parsed;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    HttpUrl h{lower(part(u, CURLUPART_SCHEME)), part(u, CURLUPART_HOST),
              !part(u, CURLUPART_USER).empty() || !part(u, CURLUPART_PASSWORD).empty()};
    if ((h.scheme == "http" || h.scheme == "https") && !h.host.empty()) parsed = std::move(h);
  }
  curl_url_cleanup(u);
  return parsed;
}

bool is_loopback_host(const std::string& host) {
  if (lower(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  std::string inner = host;
  if (inner.size() > 2 && inner.front() == '[' && inner.back() == ']') {
    inner = inner.substr(1, inner.size() - 2);
  }
  in6_addr v6{};
  return inet_pton(AF_INET6, inner.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string masked_url(const std::string& url) {
  // Everything up to the last '@' is masked, wherever it stands: a password written with a '/',
  // '?' or '#' in it (not percent-encoded), or a value without a scheme, still ends at an '@',
  // and a path that holds one is rare enough to be shown masked too.
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t at = url.rfind('@');
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + "********" + url.substr(at);
}

}  // namespace transport
