// The HTTP forms of the URLs flowpost is given (EndPoint, Proxy): the scheme and the host, and
// their text for a message with any credentials masked.
//
//   auto url = parse_http_url("https://collector.example/in");  // {"https", "collector.example"}
//   if (url && url->scheme == "http" && !is_loopback_host(url->host)) ... the token goes in clear
#pragma once

#include <optional>
#include <string>

namespace transport {

struct HttpUrl {
  std::string scheme;        // "http" or "https", lower case
  std::string host;          // a name, an IPv4 address or an IPv6 address in brackets; never empty
  bool credentials = false;  // the URL holds a user name or password
};

// `url` as an http:// or https:// URL with a host; nullopt for anything else (another scheme,
// no host, not a URL).
std::optional<HttpUrl> parse_http_url(const std::string& url);

// "localhost", an address of 127.0.0.0/8 or ::1.
bool is_loopback_host(const std::string& host);

// `url` with what stands between "://" (or its start) and its last "@" (a user name and
// password) as "********", so that it can be shown, also when it is not a valid URL.
std::string masked_url(const std::string& url);

}  // namespace transport
