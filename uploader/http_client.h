// Posting a JSON body to the endpoint, behind an interface so the upload loop can be tested
// with a fake.
#pragma once

#include <stdexcept>
#include <string>

namespace uploader {

// The request did not get a response: no connection, a reset, a failed TLS verification, a
// time limit, or an unusable URL. The text says which.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // POSTs `body` with "Content-Type: application/json" to `url`; returns the final status code.
  virtual long post_json(const std::string& url, const std::string& body) = 0;
};

}  // namespace uploader
