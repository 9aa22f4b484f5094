// Starts tests/support/http_stub.py, a scripted HTTP(S) endpoint on loopback, and reads what it
// was sent.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/json.h"
#include "tests/support/process.h"

namespace test_support {

class HttpStub {
 public:
  // `script`: one answer per request ("200", "redirect 307 URL", "hang", "reset", each perhaps
  // after "delay SECONDS", a status perhaps followed by "retry-after VALUE"), the last repeated.
  // With `cert` and `key`, it speaks HTTPS.
  HttpStub(const std::filesystem::path& dir, const std::vector<std::string>& script,
           const std::string& cert = "", const std::string& key = "");
  std::uint16_t port() const { return port_; }
  // The requests received so far: path, expect, content_type, content_encoding, idempotency_key,
  // at_once (requests being handled when it came, itself included), body.
  std::vector<Json> requests() const;
  // Waits until at least `n` requests came, at most `seconds`.
  bool wait_for_requests(std::size_t n, double seconds) const;

 private:
  std::filesystem::path log_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// The answer to a plain GET of `path` on loopback `port`, headers and body; empty when none.
std::string http_get(std::uint16_t port, const std::string& path);

// Makes the test authority and certificates (make_test_ca.sh) in `dir`.
void make_test_certificates(const std::filesystem::path& dir);

}  // namespace test_support
