// Runs a program of ours in a working folder, with its standard output and error in files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

class Process {
 public:
  // Starts `program` with `args` in `cwd`; output goes to cwd/<name>stdout.txt and
  // cwd/<name>stderr.txt.
  Process(const std::filesystem::path& program, const std::vector<std::string>& args,
          const std::filesystem::path& cwd, const std::string& name = "");
  ~Process();  // kills the program if it still runs

  void signal(int sig);
  // Sends SIGSTOP and waits until the program is stopped.
  void stop_and_wait();
  // The exit status (128 + signal when killed), or nullopt if it still runs after `seconds`.
  std::optional<int> wait(double seconds);
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text`, at most `seconds`.
  bool wait_for_output(const std::string& text, double seconds) const;

 private:
  pid_t pid_ = -1;
  std::filesystem::path cwd_;
  std::string name_;
  std::optional<int> status_;
};

// Runs to the end (at most `seconds`) and returns the exit status.
int run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, std::string* out, std::string* err,
               double seconds = 10);

// Sends UDP datagrams from a socket bound to `source`, a loopback address: to 127.0.0.1:port, or
// to [::1]:port when `source` is IPv6 ("::1").
class UdpSender {
 public:
  explicit UdpSender(const std::string& source = "127.0.0.1");
  ~UdpSender();
  void send(std::uint16_t port, const std::string& datagram);
  std::uint16_t port() const;

 private:
  bool ipv6_ = false;
  int fd_ = -1;
};

}  // namespace test_support
