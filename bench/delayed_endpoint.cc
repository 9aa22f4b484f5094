// An HTTP/1.1 endpoint on loopback that answers every POST with 200 a fixed time after its body
// arrived, like a web service one WAN round trip away. Keep-alive, any number of connections,
// in C (libmicrohttpd, one epoll thread) so that the endpoint is never what a benchmark measures.
// Prints "PORT <n>" when ready. With --count FILE it writes, on SIGTERM or SIGINT, the requests,
// the flows (rows of "detail"), the distinct Idempotency-Key values and the most requests held
// at once, as JSON.
//   delayed_endpoint [--delay SECONDS] [--count FILE]
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

namespace {

using Clock = std::chrono::steady_clock;

struct Request {
  bool body_done = false;
  bool answered_later = false;
  std::string tail;  // the last bytes of the previous piece, for a separator split across pieces
  long rows = 0;
  bool has_rows = false;
};

struct Endpoint {
  Clock::duration delay;
  std::mutex mutex;
  std::condition_variable due;
  std::deque<std::pair<Clock::time_point, MHD_Connection*>> held;  // in deadline order
  bool stopping = false;
  long requests = 0, flows = 0, now_held = 0, most_held = 0;
  std::unordered_set<std::string> keys;
};

// Rows of "detail" are separated by "], [" (flow values hold no brackets).
void count_rows(Request& r, const char* data, std::size_t size) {
  std::string piece = r.tail + std::string(data, size);
  if (!r.has_rows && piece.find("\"detail\": [[") != std::string::npos) r.has_rows = true;
  for (std::size_t at = piece.find("], ["); at != std::string::npos;
       at = piece.find("], [", at + 4)) {
    if (at + 4 > r.tail.size()) ++r.rows;  // not counted with the previous piece
  }
  r.tail = piece.size() > 16 ? piece.substr(piece.size() - 16) : piece;
}

MHD_Result answer(MHD_Connection* connection) {
  static const char kBody[] = "ok";
  MHD_Response* response =
      MHD_create_response_from_buffer(2, const_cast<char*>(kBody), MHD_RESPMEM_PERSISTENT);
  const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result handle(void* cls, MHD_Connection* connection, const char*, const char*, const char*,
                  const char* upload_data, size_t* upload_data_size, void** state) {
  auto& endpoint = *static_cast<Endpoint*>(cls);
  auto* r = static_cast<Request*>(*state);
  if (r == nullptr) {
    *state = new Request;
    return MHD_YES;
  }
  if (*upload_data_size > 0) {
    count_rows(*r, upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (r->answered_later) return answer(connection);
  r->answered_later = true;
  const char* key = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Idempotency-Key");
  MHD_suspend_connection(connection);
  {
    std::lock_guard<std::mutex> lock(endpoint.mutex);
    ++endpoint.requests;
    if (r->has_rows) endpoint.flows += r->rows + 1;
    endpoint.keys.insert(key != nullptr ? key : std::to_string(endpoint.requests));
    endpoint.most_held = std::max(endpoint.most_held, ++endpoint.now_held);
    endpoint.held.emplace_back(Clock::now() + endpoint.delay, connection);
  }
  endpoint.due.notify_one();
  return MHD_YES;
}

void completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*state);
  *state = nullptr;
}

// Resumes each held connection at its time; its handler then answers.
void release_when_due(Endpoint& endpoint) {
  std::unique_lock<std::mutex> lock(endpoint.mutex);
  while (!endpoint.stopping) {
    if (endpoint.held.empty()) {
      endpoint.due.wait(lock);
      continue;
    }
    const auto [when, connection] = endpoint.held.front();
    if (Clock::now() < when) {
      endpoint.due.wait_until(lock, when);
      continue;
    }
    endpoint.held.pop_front();
    --endpoint.now_held;
    MHD_resume_connection(connection);
  }
}

}  // namespace

int main(int argc, char** argv) {
  double delay = 0.02;
  std::string count_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--delay") == 0) delay = std::stod(argv[i + 1]);
    if (std::strcmp(argv[i], "--count") == 0) count_file = argv[i + 1];
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts: only sigwait sees them

  Endpoint endpoint;
  endpoint.delay =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(delay));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  MHD_Daemon* daemon =
      MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME,
                       0, nullptr, nullptr, &handle, &endpoint, MHD_OPTION_SOCK_ADDR,
                       reinterpret_cast<sockaddr*>(&address), MHD_OPTION_CONNECTION_LIMIT, 4000u,
                       MHD_OPTION_LISTEN_BACKLOG_SIZE, 1024u, MHD_OPTION_CONNECTION_TIMEOUT, 300u,
                       MHD_OPTION_NOTIFY_COMPLETED, &completed, nullptr, MHD_OPTION_END);
  if (daemon == nullptr) {
    std::fprintf(stderr, "delayed_endpoint: cannot start the server\n");
    return 1;
  }
  std::thread releaser(release_when_due, std::ref(endpoint));
  std::printf("PORT %u\n",
              static_cast<unsigned>(MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT)->port));
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop, &signal_number);
  {
    std::lock_guard<std::mutex> lock(endpoint.mutex);
    endpoint.stopping = true;
    for (auto& [when, connection] : endpoint.held) MHD_resume_connection(connection);
    endpoint.held.clear();
  }
  endpoint.due.notify_one();
  releaser.join();
  MHD_stop_daemon(daemon);
  if (!count_file.empty()) {
    std::ofstream(count_file) << "{\"requests\": " << endpoint.requests
                              << ", \"flows\": " << endpoint.flows
                              << ", \"distinct_keys\": " << endpoint.keys.size()
                              << ", \"most_held\": " << endpoint.most_held << "}\n";
  }
  return 0;
}
