// The HTTP client against a real HTTP(S) endpoint on loopback.
#include "transport/curl_http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <set>

#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace transport {
namespace {

using test_support::HttpStub;

// Posts one body through the client's own start and wait, as the upload loop does, and waits
// for its result; throws HttpError when the request fails.
long post(HttpClient& client, const std::string& url, const std::string& body) {
  static std::uint64_t next_tag = 1;
  const std::uint64_t tag = next_tag++;
  client.start(tag, {url, body, {}, {}});
  for (;;) {
    for (const HttpResult& r : client.wait(1)) {
      if (r.tag != tag) continue;
      if (r.failed()) throw HttpError(r.error);
      return r.status;
    }
  }
}
long post(HttpClient&& client, const std::string& url, const std::string& body) {
  return post(client, url, body);
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test_support::TempDir();
    test_support::make_test_certificates(certs_->path());
  }
  static void TearDownTestSuite() { delete certs_; }
  static std::string cert(const std::string& name) { return (certs_->path() / name).string(); }
  std::string url(const HttpStub& stub, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(stub.port()) + "/flows?x=1";
  }

  static test_support::TempDir* certs_;
  test_support::TempDir dir_;
};

test_support::TempDir* HttpClientTest::certs_ = nullptr;

TEST_F(HttpClientTest, PostsJsonAndReturnsTheStatus) {
  HttpStub stub(dir_.path(), {"201", "500"});
  CurlHttpClient client;
  EXPECT_EQ(post(client, url(stub), "{\"a\": 1}"), 201);
  const std::string large = "\"" + std::string(2000000, 'x') + "\"";
  EXPECT_EQ(post(client, url(stub), large), 500);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A large body goes at once, without waiting for a "100 Continue" that not every server sends.
  EXPECT_EQ(requests[1]["expect"].type, test_support::Json::Type::kNull);
  EXPECT_EQ(requests[1]["body"].text, large);
  EXPECT_EQ(requests[0]["path"].text, "/flows?x=1");
  EXPECT_EQ(requests[0]["content_type"].text, "application/json");
  EXPECT_EQ(requests[0]["body"].text, "{\"a\": 1}");
}

TEST_F(HttpClientTest, HttpsVerifiesTheServer) {
  HttpStub good(dir_.path(), {"200"}, cert("server.pem"), cert("server.key"));
  EXPECT_EQ(post(CurlHttpClient(cert("ca.pem")), url(good, "https"), "{}"), 200);
  EXPECT_THROW(post(CurlHttpClient(), url(good, "https"), "{}"),
               HttpError);  // not a system authority

  test_support::TempDir other_dir, self_dir;
  HttpStub other(other_dir.path(), {"200"}, cert("otherhost.pem"), cert("otherhost.key"));
  EXPECT_THROW(post(CurlHttpClient(cert("ca.pem")), url(other, "https"), "{}"), HttpError);
  HttpStub self(self_dir.path(), {"200"}, cert("selfsigned.pem"), cert("selfsigned.key"));
  EXPECT_THROW(post(CurlHttpClient(cert("ca.pem")), url(self, "https"), "{}"), HttpError);
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_EQ(self.requests().size(), 0u);
}

TEST_F(HttpClientTest, FailuresAreErrors) {
  HttpStub stub(dir_.path(), {"reset", "hang"});
  CurlHttpClient client("", HttpLimits{2, 1, 5});
  EXPECT_THROW(post(client, url(stub), "{}"), HttpError);  // connection reset
  EXPECT_THROW(post(client, url(stub), "{}"), HttpError);  // no answer within the limit
  EXPECT_THROW(post(client, "not a url", "{}"), HttpError);
  EXPECT_THROW(post(client, "ftp://127.0.0.1/", "{}"), HttpError);
  EXPECT_THROW(post(client, "http://127.0.0.1:1/", "{}"), HttpError);  // refused
}

// Answers that are no answer: the error says what happened in words an operator can act on, and
// a 2xx whose length is in doubt is not taken for an acceptance.
TEST_F(HttpClientTest, AnswersThatCannotBeTrustedAreNamed) {
  struct Case {
    const char* script;
    const char* error;  // in the request's error
  };
  for (const Case& c :
       {Case{"long-header 200000", "a header line longer than it takes"},
        Case{"two-lengths 200", "conflicting Content-Length headers: taken as no answer"},
        Case{"two-lengths 204", "conflicting Content-Length headers"},
        Case{"hang", "no whole answer within RequestTimeoutSeconds"}}) {
    SCOPED_TRACE(c.script);
    test_support::TempDir stub_dir;
    HttpStub stub(stub_dir.path(), {c.script});
    CurlHttpClient client("", HttpLimits{2, 1, 5});
    try {
      const long status = post(client, url(stub), "{}");
      ADD_FAILURE() << "answered " << status;
    } catch (const HttpError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  test_support::TempDir stub_dir;
  HttpStub stub(stub_dir.path(), {"two-lengths 500"});  // a refusal stays one, whatever its length
  EXPECT_EQ(post(CurlHttpClient(), url(stub), "{}"), 500);
}

TEST_F(HttpClientTest, RedirectsOnlyToTheSameOrigin) {
  test_support::TempDir second_dir;
  HttpStub stub(dir_.path(), {"200"});
  // The first request is redirected within the same host and port, the second to another host.
  HttpStub redirecting(second_dir.path(),
                       {"redirect 307 /moved", "200",
                        "redirect 307 http://127.0.0.2:" + std::to_string(stub.port()) + "/"});
  CurlHttpClient client;
  EXPECT_EQ(post(client, url(redirecting), "{\"k\": 1}"), 200);
  const auto requests = redirecting.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"].text, "/moved");
  EXPECT_EQ(requests[1]["body"].text, "{\"k\": 1}");
  EXPECT_EQ(post(client, url(redirecting), "{}"), 307);
  EXPECT_EQ(stub.requests().size(), 0u);
  EXPECT_TRUE(same_origin("https://h:443/a", "https://h/b"));
  EXPECT_FALSE(same_origin("https://h/a", "http://h/a"));
  EXPECT_FALSE(same_origin("https://h/a", "https://h:8443/a"));
}

// Retry-After in seconds or as a date is read by the client; several requests run at once.
TEST_F(HttpClientTest, ResultsCarryRetryAfterAndComeBackByTag) {
  char date[64];
  const auto dated = std::chrono::steady_clock::now();
  const std::time_t in_30s = std::time(nullptr) + 30;
  std::tm tm{};
  gmtime_r(&in_30s, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The first two answers are held long enough for all three to be in the stub at once, also on
  // a busy machine.
  HttpStub stub(dir_.path(), {"delay 3 429 retry-after 7",
                              std::string("delay 3 503 retry-after ") + date, "200"});
  CurlHttpClient client;
  const auto within = [](double seconds) {
    return [deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds)] {
      return std::chrono::steady_clock::now() < deadline;
    };
  };
  client.start(11, {url(stub), "{}", {}, {}});
  for (auto more = within(30); more() && stub.requests().empty();) {
    EXPECT_TRUE(client.wait(0.05).empty());
  }
  ASSERT_EQ(stub.requests().size(), 1u);
  std::map<std::uint64_t, HttpResult> results;
  // The stub answers in the order requests arrive; over two connections that order is not the
  // order they were started in, so the third starts once the second has arrived.
  client.start(12, {url(stub), "{}", {"Idempotency-Key: k12"}, {}});
  for (auto more = within(30); more() && stub.requests().size() < 2;) {
    for (auto& r : client.wait(0.01)) results[r.tag] = r;
  }
  ASSERT_EQ(stub.requests().size(), 2u);
  client.start(13, {url(stub), "{}", {}, {}});
  for (auto more = within(30); more() && client.in_flight() > 0;) {
    for (auto& r : client.wait(0.1)) results[r.tag] = r;
  }
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[11].status, 429);
  EXPECT_EQ(results[11].retry_after, 7);
  EXPECT_EQ(results[12].status, 503);
  // The date was 30 seconds ahead when it was written, however long the exchange took since.
  const double since_dated =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - dated).count();
  EXPECT_LE(results[12].retry_after, 31);
  EXPECT_GE(results[12].retry_after, 29 - since_dated);
  EXPECT_EQ(results[13].status, 200);
  EXPECT_LT(results[13].retry_after, 0);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["idempotency_key"].text, "k12");
  EXPECT_EQ(requests[2]["at_once"].integer(), 3);  // the first still held when the third came
}

// Two requests of one tag are two requests: each gets its own result, and the second does not
// take the first's place.
TEST_F(HttpClientTest, TwoRequestsOfOneTagGetAResultEach) {
  HttpStub stub(dir_.path(), {"delay 1 201", "200"});
  CurlHttpClient client;
  client.start(5, {url(stub), "{\"n\": 1}", {}, {}});
  client.start(5, {url(stub), "{\"n\": 2}", {}, {}});
  EXPECT_EQ(client.in_flight(), 2u);
  std::multiset<long> statuses;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (client.in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
    for (const HttpResult& r : client.wait(0.1)) {
      EXPECT_EQ(r.tag, 5u);
      statuses.insert(r.failed() ? -1 : r.status);
    }
  }
  EXPECT_EQ(statuses, (std::multiset<long>{200, 201}));
  EXPECT_EQ(stub.requests().size(), 2u);
}

// Requests beyond the limit wait for a connection rather than open one; raised, the limit opens
// that many more, and no request ever ran beside more than the limit's.
TEST_F(HttpClientTest, OpensNoMoreConnectionsThanTheLimit) {
  HttpStub stub(dir_.path(), {"delay 0.05 200"});
  CurlHttpClient client("", HttpLimits{.max_connections = 64});
  std::set<std::int64_t> connections;
  std::uint64_t tag = 0;
  for (const std::size_t limit : {2, 3}) {
    SCOPED_TRACE(limit);
    client.set_connection_limit(limit);
    for (int i = 0; i < 6; ++i) client.start(++tag, {url(stub), "{}", {}, {}});
    int answered = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < 6 && std::chrono::steady_clock::now() < deadline) {
      for (const HttpResult& r : client.wait(0.1)) answered += r.status == 200;
    }
    ASSERT_EQ(answered, 6);
    for (const auto& r : stub.requests()) {
      connections.insert(r["connection"].integer());
      EXPECT_LE(r["at_once"].integer(), static_cast<std::int64_t>(limit));
    }
    EXPECT_EQ(connections.size(), limit);
  }
}

}  // namespace
}  // namespace transport
