/*
 * Runs all the requests side by side on one libcurl multi handle in the calling thread, so the
 * slowest one, not their sum, sets the duration. Each request has a Transfer that collects its
 * body and error text, and the outcomes are sorted into results at the position of their URL once
 * every transfer has ended.
 */
#include "status/http_fetch.h"

#include <curl/curl.h>

#include <memory>

namespace status {
namespace {

// libcurl holds pointers to this object and its error buffer while the transfer runs, so it must
// not move; fetch_all keeps each one on the heap for that reason.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  std::size_t max_bytes = 0;
  bool too_long = false;
  char error[CURL_ERROR_SIZE] = {};
  ~Transfer() { curl_easy_cleanup(easy); }
};

// Returning less than it was given makes libcurl fail the transfer. With a limit of 1000 bytes and
// 900 kept, a piece of 200 is refused whole, and too_long records why.
size_t keep(char* data, size_t size, size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t n = size * count;
  if (t->body.size() + n > t->max_bytes) {
    t->too_long = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, n);
  return n;
}

}  // namespace

std::vector<Fetched> fetch_all(const std::vector<std::string>& urls, double seconds,
                               std::size_t max_bytes) {
  // Initialised once per process, on the first call; later calls see the same result.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  std::vector<Fetched> results(urls.size());
  if (global != CURLE_OK) {
    for (auto& r : results) r.error = "libcurl could not start";
    return results;
  }
  CURLM* multi = curl_multi_init();
  std::vector<std::unique_ptr<Transfer>> transfers;
  const long ms = static_cast<long>(seconds * 1000);
  for (const std::string& url : urls) {
    auto t = std::make_unique<Transfer>();
    t->easy = curl_easy_init();
    t->max_bytes = max_bytes;
    CURL* c = t->easy;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, ms);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(c, CURLOPT_PRIVATE, t.get());
    curl_multi_add_handle(multi, c);
    transfers.push_back(std::move(t));
  }
  int running = 1;
  while (running > 0) {
    curl_multi_perform(multi, &running);
    // Returns as soon as a socket has activity, and after 100 ms at the latest, so that the
    // timeouts are acted on.
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
    if (msg->msg != CURLMSG_DONE) continue;
    for (std::size_t i = 0; i < transfers.size(); ++i) {
      Transfer& t = *transfers[i];
      // Messages come in the order of completion, so the handle is matched to find the index
      // shared by transfers, urls and results.
      if (t.easy != msg->easy_handle) continue;
      Fetched& r = results[i];
      const CURLcode code = msg->data.result;
      // Only a completed transfer sets status and body. A failed one keeps status 0, even if part
      // of a body had arrived.
      if (code == CURLE_OK) {
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &r.status);
        r.body = std::move(t.body);
      } else if (t.too_long) {
        r.error = "the answer is longer than " + std::to_string(max_bytes >> 20) + " MiB";
      } else {
        // Kept apart from other failures so that the caller can tell a port without a listener
        // from a silent one.
        r.refused = code == CURLE_COULDNT_CONNECT;
        r.error = code == CURLE_OPERATION_TIMEDOUT
                      ? "no answer within " + std::to_string(ms) + " ms"
                      : (t.error[0] ? t.error : curl_easy_strerror(code));
      }
    }
  }
  // The easy handles are detached before the multi handle is freed; the Transfer destructors free
  // them on return.
  for (auto& t : transfers) curl_multi_remove_handle(multi, t->easy);
  curl_multi_cleanup(multi);
  return results;
}

}  // namespace status
