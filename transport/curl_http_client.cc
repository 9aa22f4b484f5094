#include "transport/curl_http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <optional>

namespace transport {
namespace {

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
      origin = Origin{scheme, host, port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

// Only the settings choose a proxy: "" turns off libcurl's reading of the environment.
void set_access(CURL* c, const HttpAccess& access, const std::string& ca_file) {
  curl_easy_setopt(c, CURLOPT_PROXY, access.proxy.c_str());
  if (!access.proxy.empty()) {
    if (!access.no_proxy.empty()) curl_easy_setopt(c, CURLOPT_NOPROXY, access.no_proxy.c_str());
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, ca_file.c_str());
  }
  if (!access.client_cert_file.empty()) {
    curl_easy_setopt(c, CURLOPT_SSLCERT, access.client_cert_file.c_str());
    curl_easy_setopt(c, CURLOPT_SSLCERTTYPE, "PEM");
    const std::string& key =
        access.client_key_file.empty() ? access.client_cert_file : access.client_key_file;
    curl_easy_setopt(c, CURLOPT_SSLKEY, key.c_str());
    curl_easy_setopt(c, CURLOPT_SSLKEYTYPE, "PEM");
  }
}

// What some of libcurl's error texts mean here, where the words alone mislead an operator.
const char* meaning_of(int code) {
  switch (code) {
    case CURLE_OUT_OF_MEMORY:
      return " (libcurl says so too of an answer with a header line longer than it takes, "
             "100 KB: the endpoint's answer is at fault, not flowpost's memory)";
    case CURLE_WEIRD_SERVER_REPLY:
      return " (the endpoint's answer is not HTTP)";
    case CURLE_GOT_NOTHING:
      return " (the endpoint closed the connection without an answer)";
    case CURLE_PARTIAL_FILE:
      return " (the answer ended before the length it announced)";
    case CURLE_OPERATION_TIMEDOUT:
      return " (no whole answer within RequestTimeoutSeconds)";
    case CURLE_PEER_FAILED_VERIFICATION:
      return " (the endpoint's certificate or name does not pass the check against CaFile or "
             "the system's authorities)";
    default:
      return "";
  }
}

// An answer that names two different lengths cannot be trusted to be the one the request got
// (a proxy or server in between may have read it otherwise): it is no answer.
bool conflicting_lengths(CURL* c) {
  curl_header* first = nullptr;
  if (curl_easy_header(c, "Content-Length", 0, CURLH_HEADER, -1, &first) != CURLHE_OK) {
    return false;
  }
  const std::string value = first->value;
  const std::size_t amount = first->amount;
  for (std::size_t i = 1; i < amount; ++i) {
    curl_header* other = nullptr;
    if (curl_easy_header(c, "Content-Length", i, CURLH_HEADER, -1, &other) == CURLHE_OK &&
        value != other->value) {
      return true;
    }
  }
  return false;
}

}  // namespace

struct CurlHttpClient::Multi {
  Multi() : multi(curl_multi_init()) {}
  ~Multi() { curl_multi_cleanup(multi); }
  CURLM* multi;
};

struct CurlHttpClient::Transfer {
  Transfer(std::uint64_t tag, HttpRequest request)
      : tag(tag), request(std::move(request)), url(this->request.url) {}
  ~Transfer() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
  std::uint64_t tag;
  HttpRequest request;
  std::string url;  // where it goes now: the endpoint, or a redirect's target
  int hops = 0;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char error[CURL_ERROR_SIZE] = {};
};

bool same_origin(const std::string& a, const std::string& b) {
  const auto oa = origin_of(a), ob = origin_of(b);
  return oa && ob && *oa == *ob;
}

CurlHttpClient::CurlHttpClient(std::string ca_file, HttpLimits limits, HttpAccess access)
    : ca_file_(std::move(ca_file)), limits_(limits), access_(std::move(access)) {
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) throw HttpError("libcurl could not start");
  multi_ = std::make_unique<Multi>();
  if (multi_->multi == nullptr) throw HttpError("libcurl could not start");
  CURLM* m = multi_->multi;
  curl_multi_setopt(m, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  set_connection_limit(static_cast<std::size_t>(limits_.max_connections));
}

// New connections are opened one at a time as the limit grows, so that no burst of handshakes
// meets a small listen backlog; the kept ones beyond a lower limit are closed.
void CurlHttpClient::set_connection_limit(std::size_t limit) {
  const long n = static_cast<long>(std::max<std::size_t>(limit, 1));
  CURLM* m = multi_->multi;
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, n);
  curl_multi_setopt(m, CURLMOPT_MAX_TOTAL_CONNECTIONS, n);
  curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, n);
}

CurlHttpClient::~CurlHttpClient() { abandon(); }

void CurlHttpClient::start(std::uint64_t tag, HttpRequest request) {
  auto transfer = std::make_unique<Transfer>(tag, std::move(request));
  transfer->headers = curl_slist_append(nullptr, "Content-Type: application/json");
  // No "Expect: 100-continue" for large bodies: an endpoint that does not answer it would cost
  // such an upload a second's wait.
  transfer->headers = curl_slist_append(transfer->headers, "Expect:");
  for (const auto& line : transfer->request.headers)
    transfer->headers = curl_slist_append(transfer->headers, line.c_str());
  begin(*transfer);
  const Transfer* key = transfer.get();
  transfers_.emplace(key, std::move(transfer));
}

void CurlHttpClient::begin(Transfer& t) {
  if (t.easy == nullptr) t.easy = curl_easy_init();
  CURL* c = t.easy;
  if (c == nullptr) throw HttpError("libcurl could not start a request");
  curl_easy_setopt(c, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(c, CURLOPT_URL, t.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Over TLS, wait for a connection that may turn out to multiplex (HTTP/2 through ALPN) rather
  // than open one more; plain HTTP is HTTP/1.1, one request per connection at a time.
  curl_easy_setopt(c, CURLOPT_PIPEWAIT, t.url.rfind("https:", 0) == 0 ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, t.headers);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, t.request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file_.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file_.c_str());
  set_access(c, access_, ca_file_);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, limits_.connect_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, limits_.request_seconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t.error);
  t.error[0] = '\0';
  curl_multi_add_handle(multi_->multi, c);
}

bool CurlHttpClient::finish(Transfer& t, int code, HttpResult& result) {
  result.tag = t.tag;
  if (code != CURLE_OK) {
    result.error = std::string("POST failed: ") +
                   (t.error[0] ? t.error : curl_easy_strerror(static_cast<CURLcode>(code))) +
                   meaning_of(code);
    return true;
  }
  curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &result.status);
  if (result.status >= 200 && result.status < 300 && conflicting_lengths(t.easy)) {
    result.status = 0;
    result.error =
        "POST failed: the answer carries conflicting Content-Length headers: taken as no answer";
    return true;
  }
  curl_off_t retry_after = 0;
  if (curl_easy_getinfo(t.easy, CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
      retry_after > 0) {
    result.retry_after = static_cast<double>(retry_after);
  }
  char* location = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
  // Only to the same endpoint host, and not for ever; otherwise the 3xx is the answer.
  if (result.status >= 300 && result.status < 400 && location != nullptr &&
      t.hops < limits_.max_redirects && same_origin(t.request.url, location)) {
    t.url = location;
    ++t.hops;
    return false;
  }
  return true;
}

std::vector<HttpResult> CurlHttpClient::wait(double seconds) {
  CURLM* m = multi_->multi;
  std::vector<HttpResult> results;
  for (int round = 0; round < 2 && results.empty(); ++round) {
    if (round == 1) {
      const int ms = static_cast<int>(std::clamp(seconds, 0.0, 3600.0) * 1000);
      curl_multi_poll(m, nullptr, 0, ms, nullptr);
    }
    int running = 0;
    curl_multi_perform(m, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      const int code = msg->data.result;
      curl_multi_remove_handle(m, msg->easy_handle);
      HttpResult result;
      if (finish(*t, code, result)) {
        results.push_back(std::move(result));
        transfers_.erase(t);
      } else {
        begin(*t);
      }
    }
  }
  return results;
}

void CurlHttpClient::abandon() {
  for (auto& [tag, t] : transfers_) curl_multi_remove_handle(multi_->multi, t->easy);
  transfers_.clear();
}

void CurlHttpClient::wake() { curl_multi_wakeup(multi_->multi); }

}  // namespace transport
