// The HTTP client against a real HTTP(S) endpoint on loopback.
#include "uploader/curl_http_client.h"

#include <gtest/gtest.h>

#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"

namespace uploader {
namespace {

using test_support::HttpStub;

// The certificates are made once and shared by the whole suite, while googletest builds a new
// fixture, and with it a new dir_, for each test.
class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new test_support::TempDir();
    test_support::make_test_certificates(certs_->path());
  }
  static void TearDownTestSuite() { delete certs_; }
  static std::string cert(const std::string& name) { return (certs_->path() / name).string(); }
  // The query string is there so that a test can see it reach the endpoint unchanged.
  std::string url(const HttpStub& stub, const std::string& scheme = "http", const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(stub.port()) + "/flows?x=1";
  }

  static test_support::TempDir* certs_;
  test_support::TempDir dir_;
};

test_support::TempDir* HttpClientTest::certs_ = nullptr;

// The stub is given one scripted answer for each expected request. The 500 must come back as a
// status, not as an exception.
TEST_F(HttpClientTest, PostsJsonAndReturnsTheStatus) {
  HttpStub stub(dir_.path(), {"201", "500"});
  CurlHttpClient client;
  EXPECT_EQ(client.post_json(url(stub), "{\"a\": 1}"), 201);
  // 2,000,002 bytes with the quotes, a size at which libcurl would by default send an Expect
  // header.
  const std::string large = "\"" + std::string(2000000, 'x') + "\"";
  EXPECT_EQ(client.post_json(url(stub), large), 500);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A large body goes at once, without waiting for a "100 Continue" that not every server sends.
  EXPECT_EQ(requests[1]["expect"].type, test_support::Json::Type::kNull);
  EXPECT_EQ(requests[1]["body"].text, large);
  EXPECT_EQ(requests[0]["path"].text, "/flows?x=1");
  EXPECT_EQ(requests[0]["content_type"].text, "application/json");
  EXPECT_EQ(requests[0]["body"].text, "{\"a\": 1}");
}

// One server passes with the test authority. The others must fail: the same server without that
// authority given, then two more certificates with it given.
TEST_F(HttpClientTest, HttpsVerifiesTheServer) {
  HttpStub good(dir_.path(), {"200"}, cert("server.pem"), cert("server.key"));
  EXPECT_EQ(CurlHttpClient(cert("ca.pem")).post_json(url(good, "https"), "{}"), 200);
  EXPECT_THROW(CurlHttpClient().post_json(url(good, "https"), "{}"), HttpError);  // not a system authority

  test_support::TempDir other_dir, self_dir;
  HttpStub other(other_dir.path(), {"200"}, cert("otherhost.pem"), cert("otherhost.key"));
  EXPECT_THROW(CurlHttpClient(cert("ca.pem")).post_json(url(other, "https"), "{}"), HttpError);
  HttpStub self(self_dir.path(), {"200"}, cert("selfsigned.pem"), cert("selfsigned.key"));
  EXPECT_THROW(CurlHttpClient(cert("ca.pem")).post_json(url(self, "https"), "{}"), HttpError);
  // The refusal comes during the handshake, before any HTTP is sent, so the stubs must have seen
  // no request.
  EXPECT_EQ(other.requests().size(), 0u);
  EXPECT_EQ(self.requests().size(), 0u);
}

TEST_F(HttpClientTest, FailuresAreErrors) {
  HttpStub stub(dir_.path(), {"reset", "hang"});
  // Two seconds to connect, one for the whole request, five redirects: the hanging answer costs
  // the test about a second.
  CurlHttpClient client("", HttpLimits{2, 1, 5});
  EXPECT_THROW(client.post_json(url(stub), "{}"), HttpError);  // connection reset
  EXPECT_THROW(client.post_json(url(stub), "{}"), HttpError);  // no answer within the limit
  EXPECT_THROW(client.post_json("not a url", "{}"), HttpError);
  // Refused by the client's list of allowed protocols, not by the absence of a server.
  EXPECT_THROW(client.post_json("ftp://127.0.0.1/", "{}"), HttpError);
  EXPECT_THROW(client.post_json("http://127.0.0.1:1/", "{}"), HttpError);  // refused
}

// The first post uses up two answers of the redirecting stub, the 307 and the 200; the second post
// gets the remaining 307.
TEST_F(HttpClientTest, RedirectsOnlyToTheSameOrigin) {
  test_support::TempDir second_dir;
  HttpStub stub(dir_.path(), {"200"});
  // The first request is redirected within the same host and port, the second to another host.
  HttpStub redirecting(second_dir.path(), {"redirect 307 /moved", "200",
                                           "redirect 307 http://127.0.0.2:" + std::to_string(stub.port()) + "/"});
  CurlHttpClient client;
  EXPECT_EQ(client.post_json(url(redirecting), "{\"k\": 1}"), 200);
  const auto requests = redirecting.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["path"].text, "/moved");
  // The second hop must carry the full body again, not an empty request.
  EXPECT_EQ(requests[1]["body"].text, "{\"k\": 1}");
  // A redirect that is not followed is no error: the caller gets the 307 itself.
  EXPECT_EQ(client.post_json(url(redirecting), "{}"), 307);
  // Nothing may arrive at the other endpoint, as the body would have gone with it.
  EXPECT_EQ(stub.requests().size(), 0u);
  // 443 is the default port of https, so writing it out changes nothing; a different scheme or
  // port does.
  EXPECT_TRUE(same_origin("https://h:443/a", "https://h/b"));
  EXPECT_FALSE(same_origin("https://h/a", "http://h/a"));
  EXPECT_FALSE(same_origin("https://h/a", "https://h:8443/a"));
}

}  // namespace
}  // namespace uploader
