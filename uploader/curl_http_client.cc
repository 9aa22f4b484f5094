/*
 * Posts JSON with one libcurl easy handle that lives as long as the client. post_json runs the
 * redirect loop and calls post_once for each hop; post_once sets every option anew, performs the
 * transfer and hands back the status and the redirect target. An HTTP status of any kind is a
 * return value, while a transfer that fails becomes an HttpError. The handle and its header list
 * are shared by all calls, so one client must not be used by two threads at once.
 */
#include "uploader/curl_http_client.h"

#include <curl/curl.h>

#include <optional>

namespace uploader {
namespace {

// Claims the whole block as handled: any other count makes libcurl fail the transfer, and without
// a callback it would write the body to stdout.
size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

// Scheme, host and port of `url` (the default port filled in), or nullopt for no usable URL.
std::optional<Origin> origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::optional<Origin> origin;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      // Origin copies the three strings, which libcurl allocated and which are freed just below.
      origin = Origin{scheme, host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

}  // namespace

struct CurlHttpClient::Handle {
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
  }
  CURL* curl;
  curl_slist* headers = nullptr;
};

bool same_origin(const std::string& a, const std::string& b) {
  const auto oa = origin_of(a), ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

CurlHttpClient::CurlHttpClient(std::string ca_file, HttpLimits limits)
    : handle_(std::make_unique<Handle>()), ca_file_(std::move(ca_file)), limits_(limits) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK || handle_->curl == nullptr) throw HttpError("libcurl could not start");
  handle_->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" for large bodies: an endpoint that does not answer it would cost
  // such an upload a second's wait.
  handle_->headers = curl_slist_append(handle_->headers, "Expect:");
}

// Defined here, where Handle is complete, as unique_ptr needs in order to delete it.
CurlHttpClient::~CurlHttpClient() = default;

long CurlHttpClient::post_once(const std::string& url, const std::string& body, std::string& redirect) {
  CURL* c = handle_->curl;
  curl_easy_reset(c);  // keeps the open connection and TLS session
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, handle_->headers);
  // libcurl keeps only the pointer, so `body` must stay unchanged until the transfer ends. The
  // explicit size lets it contain null bytes.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits_.connect_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits_.request_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Redirects are left to post_json, which checks the origin before the body is sent again.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    throw HttpError(std::string("POST failed: ") + (error[0] ? error : curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  // The target is already an absolute URL, and its memory belongs to the handle, so it is copied
  // before the next transfer.
  redirect = location != nullptr ? location : "";
  return status;
}

long CurlHttpClient::post_json(const std::string& url, const std::string& body) {
  std::string current = url;
  for (int hop = 0;; ++hop) {
    std::string redirect;
    const long status = post_once(current, body, redirect);
    // A 3xx without a target is returned as it is, since there is nowhere to go.
    if (status < 300 || status >= 400 || redirect.empty()) return status;
    // Only to the same endpoint host, and not for ever; otherwise the 3xx is the answer.
    if (hop >= limits_.max_redirects || !same_origin(url, redirect)) return status;
    // With max_redirects at 5, hops 0 to 4 may each move on and hop 5 returns whatever it gets:
    // six posts at most.
    current = redirect;
  }
}

}  // namespace uploader
