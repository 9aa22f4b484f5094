/*
 * Runs programs with fork and exec, follows them by polling, and sends UDP datagrams over
 * loopback. A Process writes its output to two files, which out(), err() and wait_for_output()
 * read whole again at each call, so they also work while the program runs. wait() reaps the child
 * and keeps its status in status_, which tells later calls and the destructor that the pid is no
 * longer theirs to use. run_to_end() combines these steps for a program expected to finish by
 * itself.
 */
#include "tests/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args,
                 const std::filesystem::path& cwd, const std::string& name)
    : cwd_(cwd), name_(name) {
  const std::string out = (cwd / (name + "stdout.txt")).string();
  const std::string err = (cwd / (name + "stderr.txt")).string();
  // Emptied before the program starts, so nothing left from an earlier run is read as its output.
  for (const auto& file : {out, err}) std::ofstream emptied(file, std::ios::trunc);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    std::vector<char*> argv;
    // These pointers refer to the strings in argv_text, which must stay unchanged until execv; the
    // array has to end with a null pointer.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The signal mask survives exec, so a signal blocked in the calling thread would stay blocked
    // in the program and signal() might seem to do nothing.
    sigset_t none;
    sigemptyset(&none);
    // The child has one thread: the process-wide mask is what it should set.
    sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe)
    // _exit skips the exit handlers and buffered output inherited from the parent. wait() reports
    // 126 for a failed chdir and 127 for a failed exec. A relative program path is resolved from
    // `cwd`.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    dup2(e, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
}

Process::~Process() {
  // Once wait() has reaped the child, its pid may belong to another process, so it must not be
  // signalled. Otherwise waitpid after the kill keeps a zombie from being left behind.
  if (!status_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void Process::signal(int sig) { kill(pid_, sig); }

void Process::stop_and_wait() {
  kill(pid_, SIGSTOP);
  for (int i = 0; i < 500; ++i) {
    // kill() returns before the stop has necessarily taken effect. The third field of the stat
    // file is the state, and T means stopped.
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string pid, name, state;
    stat >> pid >> name >> state;
    if (state == "T") return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::optional<int> Process::wait(double seconds) {
  // A child can be reaped only once, so later calls answer from the stored status.
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) == pid_) {
      // A program ended by SIGKILL, signal 9, gives 128 + 9 = 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    // Checked after waitpid, so even a wait of 0 seconds looks at least once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string Process::out() const { return read_file(cwd_ / (name_ + "stdout.txt")); }
std::string Process::err() const { return read_file(cwd_ / (name_ + "stderr.txt")); }

bool Process::wait_for_output(const std::string& text, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int run_to_end(const std::filesystem::path& program, const std::vector<std::string>& args,
               const std::filesystem::path& cwd, std::string* out, std::string* err,
               double seconds) {
  Process p(program, args, cwd);
  const auto status = p.wait(seconds);
  // Output is copied before the timeout is thrown, so the caller can still see what the program
  // wrote. The destructor of `p` then kills it.
  if (out) *out = p.out();
  if (err) *err = p.err();
  if (!status) throw std::runtime_error(program.string() + " did not end in time");
  return *status;
}

// A colon selects IPv6. The port stays zero in the bind address, so the system picks a free one,
// which port() reports.
UdpSender::UdpSender(const std::string& source) : ipv6_(source.find(':') != std::string::npos) {
  fd_ = socket(ipv6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
  sockaddr_storage a{};
  socklen_t length = sizeof(sockaddr_in);
  if (ipv6_) {
    auto& six = reinterpret_cast<sockaddr_in6&>(a);
    six.sin6_family = AF_INET6;
    inet_pton(AF_INET6, source.c_str(), &six.sin6_addr);
    length = sizeof(sockaddr_in6);
  } else {
    auto& four = reinterpret_cast<sockaddr_in&>(a);
    four.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &four.sin_addr);
  }
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), length) != 0)
    throw std::runtime_error("bind " + source);
}

UdpSender::~UdpSender() { close(fd_); }

void UdpSender::send(std::uint16_t port, const std::string& datagram) {
  sockaddr_storage a{};
  socklen_t length = sizeof(sockaddr_in);
  if (ipv6_) {
    auto& six = reinterpret_cast<sockaddr_in6&>(a);
    six.sin6_family = AF_INET6;
    six.sin6_port = htons(port);
    six.sin6_addr = in6addr_loopback;
    length = sizeof(sockaddr_in6);
  } else {
    auto& four = reinterpret_cast<sockaddr_in&>(a);
    four.sin_family = AF_INET;
    four.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &four.sin_addr);
  }
  sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a), length);
}

std::uint16_t UdpSender::port() const {
  sockaddr_storage a{};
  socklen_t n = sizeof(a);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
  // The port sits at the same offset in the IPv4 and IPv6 address structures, so this view reads
  // either.
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

}  // namespace test_support
