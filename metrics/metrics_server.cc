/*
 * Serves metrics, liveness and readiness over HTTP through libmicrohttpd. The constructor binds a
 * numeric address and starts the library's polling thread, which calls handle with a pointer to
 * the Served inside the heap-held Daemon; handle picks a reply and answer queues it. The registry
 * must outlive the server, and both its render and the readiness callback run on that thread.
 */
#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <stdexcept>

namespace metrics {
namespace {

constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";
constexpr unsigned kConnectionLimit = 16;  // scrapers are few; a flood must not cost threads
constexpr unsigned kConnectionTimeoutS = 10;

MHD_Result answer(MHD_Connection* connection, unsigned status, const std::string& body,
                  const char* content_type) {
  // The body may be a temporary that is gone before the library sends it, hence the copy.
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, content_type);
  const MHD_Result queued = MHD_queue_response(connection, status, response);
  // Drops only this function's reference; a queued response keeps its own until it is sent.
  MHD_destroy_response(response);
  return queued;
}

struct Served {
  const Registry& registry;
  NotReady not_ready;
};

MHD_Result handle(void* cls, MHD_Connection* connection, const char* url, const char* method,
                  const char*, const char*, size_t* upload_size, void**) {
  const auto& served = *static_cast<const Served*>(cls);
  if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
      std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0) {
    *upload_size = 0;  // a body, if any, is ignored
    return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "only GET\n", "text/plain");
  }
  if (std::strcmp(url, "/healthz") == 0)
    return answer(connection, MHD_HTTP_OK, "ok\n", "text/plain");
  if (std::strcmp(url, "/readyz") == 0) {
    // An empty reason means ready, which is also the answer when no callback was given.
    const std::string reason = served.not_ready ? served.not_ready() : std::string();
    if (reason.empty()) return answer(connection, MHD_HTTP_OK, "ready\n", "text/plain");
    return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, reason + "\n", "text/plain");
  }
  if (std::strcmp(url, "/metrics") != 0) {
    return answer(connection, MHD_HTTP_NOT_FOUND,
                  "metrics are at /metrics, health at /healthz and /readyz\n", "text/plain");
  }
  return answer(connection, MHD_HTTP_OK, served.registry.render(), kContentType);
}

}  // namespace

struct MetricsServer::Daemon {
  Served served;
  MHD_Daemon* daemon = nullptr;
  ~Daemon() {
    // Runs before served is destroyed, so the polling thread has ended before its data goes. The
    // pointer is null when the constructor threw.
    if (daemon != nullptr) MHD_stop_daemon(daemon);
  }
};

MetricsServer::MetricsServer(const std::string& host, std::uint16_t port, const Registry& registry,
                             NotReady not_ready)
    : daemon_(std::make_unique<Daemon>(Daemon{Served{registry, std::move(not_ready)}})) {
  sockaddr_storage address{};
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  // Both pointers view the same zeroed storage, and a failed inet_pton leaves it untouched for the
  // second try. Host names such as localhost match neither family and throw.
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    flags |= MHD_USE_IPv6;
  } else {
    throw std::runtime_error("metrics: '" + host + "' is not a numeric IPv4 or IPv6 address");
  }
  // The socket address decides where the daemon listens, not the port argument. The variadic
  // options need the limit and timeout as unsigned int and MHD_OPTION_END last.
  daemon_->daemon = MHD_start_daemon(
      flags, port, nullptr, nullptr, &handle, &daemon_->served, MHD_OPTION_SOCK_ADDR,
      reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT, kConnectionLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kConnectionTimeoutS, MHD_OPTION_END);
  if (daemon_->daemon == nullptr) {
    throw std::runtime_error("metrics: cannot listen on " + host + " port " + std::to_string(port) +
                             " (address in use or not local?)");
  }
  // For port 0 the system picks a free port, and this asks which one.
  const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_->daemon, MHD_DAEMON_INFO_BIND_PORT);
  port_ = info != nullptr ? info->port : port;
}

MetricsServer::~MetricsServer() = default;

}  // namespace metrics
