// Posting JSON bodies to the endpoint, several at once, behind an interface so the upload loop
// can be tested with a fake.
//
//   client.start(7, {url, body, {"Idempotency-Key: ..."}});
//   for (const HttpResult& r : client.wait(0.05)) ...   // r.tag == 7 once it has finished
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace transport {

// A failed request: no response (no connection, a reset, a failed TLS verification, a time
// limit, an unusable URL). The text says which.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HttpRequest {
  std::string url;
  std::string body;
  // Extra header lines ("Name: value") besides "Content-Type: application/json".
  std::vector<std::string> headers;
  // The message key, for an endpoint that takes one (Kafka); HTTP has none.
  std::string key;
};

struct HttpResult {
  std::uint64_t tag = 0;
  long status = 0;          // the final response's status code; 0 when the request failed
  std::string error;        // why it failed, when status is 0
  double retry_after = -1;  // seconds a Retry-After header asked for; negative when none
  // For a status the client gave itself (Kafka's 413 for a message too large), what it means,
  // said after "export N "; "" otherwise.
  std::string detail;

  bool failed() const { return status == 0; }
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Starts a POST of `request`; its result comes back from `wait` with `tag`. The client owns
  // the request until then. Each request started gets a result of its own (or is abandoned),
  // whatever the tags of the others.
  virtual void start(std::uint64_t tag, HttpRequest request) = 0;
  // Lets the requests in flight run for up to `seconds` and returns those that finished
  // meanwhile (possibly none). Returns early when one finishes or `wake` is called.
  virtual std::vector<HttpResult> wait(double seconds) = 0;
  virtual std::size_t in_flight() const = 0;
  // Drops every request in flight without a result.
  virtual void abandon() = 0;
  // Makes a running or the next `wait` return at once; safe from another thread.
  virtual void wake() = 0;
  // How long results of requests in flight are still waited for once the program stops, before
  // the rest are abandoned: none for HTTP, whose answers a stop does not wait for.
  virtual double results_after_stop_seconds() const { return 0; }
  // The most requests the caller will keep in flight from now on: a client opens no more
  // connections than that (those beyond are closed once idle). A client without connections of
  // its own may ignore it.
  virtual void set_connection_limit(std::size_t) {}
  // Why the endpoint could not be reached, when the client learnt so since the last call apart
  // from any one request (Kafka: every broker down); "" otherwise.
  virtual std::string take_unreachable() { return ""; }
};

}  // namespace transport
