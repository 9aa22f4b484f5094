/*
 * Drives a MetricsServer over real loopback sockets. The servers ask for port 0, so the system
 * picks a free one and port() tells exchange() where to connect; the raw HTTP/1.0 request then
 * goes out, and status line, headers and body are compared as plain text. HTTP/1.0 without
 * keep-alive makes the server close the connection after its answer, which is what lets exchange()
 * read to the end of the stream. A Registry is declared before the server that serves it, so it is
 * destroyed after it.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace metrics {
namespace {

// One HTTP/1.0 exchange with the server on loopback; returns the whole answer.
std::string exchange(std::uint16_t port, const std::string& request, int family = AF_INET) {
  const int fd = socket(family, SOCK_STREAM, 0);
  // sockaddr_storage is large enough and aligned for either family; `size` carries the length of
  // the one really used.
  sockaddr_storage address{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&address);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&address);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    size = sizeof(*a);
  }
  std::string answer;
  // A refused connection leaves the answer empty, which the IPv6 test relies on to show that
  // nothing listens.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    // read() gives 0 once the server has closed the connection, and one answer may arrive in
    // several pieces.
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

TEST(MetricsServer, ServesTheRegistryAtSlashMetrics) {
  Registry registry;
  Counter& stored = registry.counter("demo_stored_total", "Stored.");
  MetricsServer server("127.0.0.1", 0, registry);
  ASSERT_NE(server.port(), 0);
  // Counted after the server has started, so the page must read the registry at each request: 41 +
  // 1 gives the 42 expected below.
  stored.add(41);
  stored.add();
  const std::string ok = exchange(server.port(), "GET /metrics HTTP/1.0\r\n\r\n");
  // rfind() with position 0 can match only at the very start, so this tests for a prefix without
  // searching the whole answer.
  EXPECT_EQ(ok.rfind("HTTP/1.1 200", 0), 0u) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
            std::string::npos)
      << ok;
  // The pattern begins with the blank line that ends the headers, which proves that the HELP line
  // is the first thing in the body.
  EXPECT_NE(ok.find("\r\n\r\n# HELP demo_stored_total Stored.\n# TYPE demo_stored_total counter\n"
                    "demo_stored_total 42\n"),
            std::string::npos)
      << ok;

  const struct {
    const char* request;
    const char* status;
  } refused[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 404"},
      {"GET /metrics/x HTTP/1.0\r\n\r\n", "HTTP/1.1 404"},
      {"POST /metrics HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "HTTP/1.1 405"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.request);
    const std::string answer = exchange(server.port(), c.request);
    EXPECT_EQ(answer.rfind(c.status, 0), 0u) << answer;
    // A refusal must not carry the metrics along with its error status.
    EXPECT_EQ(answer.find("demo_stored_total"), std::string::npos);
  }
}

TEST(MetricsServer, HealthAndReadiness) {
  Registry registry;
  std::mutex mutex;
  std::string reason = "storing has failed for 12 s: database is locked";
  // The check runs on the server's thread while the test changes `reason` on its own, hence the
  // mutex on both sides.
  MetricsServer server("127.0.0.1", 0, registry, [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return reason;
  });
  const auto body = [](const std::string& answer) {
    return answer.substr(answer.find("\r\n\r\n") + 4);
  };
  std::string answer = exchange(server.port(), "GET /healthz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(body(answer), "ok\n");
  answer = exchange(server.port(), "GET /readyz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
  // The reason comes back as the callback gave it, with one line break added by the server.
  EXPECT_EQ(body(answer), "storing has failed for 12 s: database is locked\n");
  {
    // The scope ends before the next request: with the mutex still held, the callback would block
    // and the exchange would wait for it without end.
    std::lock_guard<std::mutex> lock(mutex);
    reason.clear();
  }
  answer = exchange(server.port(), "GET /readyz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_EQ(body(answer), "ready\n");

  MetricsServer always("127.0.0.1", 0, registry);  // no readiness check: always ready
  answer = exchange(always.port(), "GET /readyz HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

TEST(MetricsServer, ListensOnIpv6Loopback) {
  Registry registry;
  registry.gauge("demo_depth", "Depth.").set(3);
  MetricsServer server("::1", 0, registry);
  const std::string answer = exchange(server.port(), "GET /metrics HTTP/1.0\r\n\r\n", AF_INET6);
  // The leading line break keeps the match off the HELP and TYPE lines; a whole number is written
  // without a decimal point.
  EXPECT_NE(answer.find("\ndemo_depth 3\n"), std::string::npos) << answer;
  // Only the given address: the IPv4 loopback has no server on that port.
  EXPECT_EQ(exchange(server.port(), "GET /metrics HTTP/1.0\r\n\r\n"), "");
}

TEST(MetricsServer, FailuresToListenSayWhy) {
  Registry registry;
  MetricsServer first("127.0.0.1", 0, registry);
  try {
    // `first` still holds the port, so this constructor must throw; getting past it is the
    // failure.
    MetricsServer second("127.0.0.1", first.port(), registry);
    ADD_FAILURE() << "two servers on one port";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen on 127.0.0.1 port " +
                                         std::to_string(first.port())),
              std::string::npos)
        << e.what();
  }
  // The host must be a numeric address: a name is not looked up, and 300 does not fit an IPv4
  // octet.
  EXPECT_THROW(MetricsServer("localhost", 0, registry), std::runtime_error);
  EXPECT_THROW(MetricsServer("300.1.1.1", 0, registry), std::runtime_error);
}

}  // namespace
}  // namespace metrics
