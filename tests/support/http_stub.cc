/*
 * Runs a Python HTTP stub as a child process and exchanges files with it: the script is written
 * before the start, and the request log is read back as one JSON value per line. The port comes
 * from the child's standard output, so the constructor waits for it. Two free functions stand
 * apart from the stub: one makes certificates with a shell script, the other sends a GET over a
 * raw loopback socket.
 */
#include "tests/support/http_stub.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "tests/support/paths.h"

namespace test_support {

HttpStub::HttpStub(const std::filesystem::path& dir, const std::vector<std::string>& script,
                   const std::string& cert, const std::string& key)
    : log_(dir / "requests.jsonl") {
  const auto script_file = dir / "script.txt";
  std::ofstream out(script_file);
  for (const auto& line : script) out << line << "\n";
  // Closed, and so flushed, before the process starts, or the stub could read a script cut short.
  out.close();
  std::vector<std::string> args{
      (testdata_dir().parent_path() / "tests" / "support" / "http_stub.py").string(), "--script",
      script_file.string(), "--log", log_.string()};
  if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
  process_ = std::make_unique<Process>("/usr/bin/python3", args, dir, "stub-");
  if (!process_->wait_for_output("PORT ", 10))
    throw std::runtime_error("stub did not start: " + process_->err());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Skips the five characters of "PORT "; stoi stops after the digits, so "PORT 8080" and a line
  // break give 8080.
  port_ = static_cast<std::uint16_t>(std::stoi(process_->out().substr(5)));
}

std::vector<Json> HttpStub::requests() const {
  std::vector<Json> out;
  // While there is no log yet, the open fails, the loop takes no turn and the list is empty.
  std::ifstream in(log_);
  for (std::string line; std::getline(in, line);) out.push_back(parse_json(line));
  return out;
}

bool HttpStub::wait_for_requests(std::size_t n, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // The count is checked before the time, so requests already logged are enough even when seconds
  // is 0.
  while (requests().size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void make_test_certificates(const std::filesystem::path& dir) {
  const std::string command =
      "bash " + (testdata_dir().parent_path() / "tests" / "support" / "make_test_ca.sh").string() +
      " " + dir.string();
  // Runs once per test, before any thread of the test starts.
  if (std::system(command.c_str()) != 0) {  // NOLINT(concurrency-mt-unsafe)
    throw std::runtime_error("making test certificates failed");
  }
}

std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  // With HTTP/1.0 the server closes the connection after its answer, and that close ends the read
  // loop below.
  const std::string request = "GET " + path + " HTTP/1.0\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0 &&
      write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer;
}

}  // namespace test_support
