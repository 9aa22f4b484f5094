#include "common/console.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace console {
namespace {

using Ticks = common::Clock::Instant::rep;

// How long one wait for a stalled reader lasts before the writer looks at its deadline again.
constexpr int kPollMs = 100;
// A pipe takes this much at once without blocking once poll says it is writable.
constexpr std::size_t kChunk = 4096;
// Lines handed to one writev, where the output cannot hold the writer up.
constexpr std::size_t kBatchLines = 64;

struct Line {
  int fd;
  std::string text;  // with its line break
};

// Writes all of `text` to `fd`, waiting for room in short polls; gives up once `deadline` (in
// ticks of `clock`'s steady time, set from another thread) has passed, or on a failed write.
// Returns whether everything was written.
bool write_all(int fd, std::string_view text, const std::atomic<Ticks>& deadline,
               const common::Clock& clock) {
  while (!text.empty()) {
    pollfd p{fd, POLLOUT, 0};
    const int ready = poll(&p, 1, kPollMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) {
      if (clock.steady_now().time_since_epoch().count() >= deadline) return false;
      continue;
    }
    if (p.revents & (POLLERR | POLLNVAL)) return false;
    const ssize_t n = write(fd, text.data(), std::min(text.size(), kChunk));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Whether a write to `fd` returns without waiting for a reader: a file, or a device such as
// /dev/null that is not a terminal (a terminal can be stopped). Such output takes many lines in
// one call, without the poll a pipe or a socket needs first.
bool never_waits(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  return S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && !isatty(fd));
}

// Writes `lines` to `fd` with as few calls as it takes; returns how many of them were written
// whole (the first failed write ends it).
std::size_t write_batch(int fd, const std::vector<std::string>& lines) {
  std::size_t done = 0;    // lines written whole
  std::size_t offset = 0;  // bytes of lines[done] already written
  while (done < lines.size()) {
    iovec parts[kBatchLines];
    int count = 0;
    for (std::size_t i = done; i < lines.size() && count < static_cast<int>(kBatchLines); ++i) {
      const std::size_t skip = i == done ? offset : 0;
      parts[count++] = {const_cast<char*>(lines[i].data()) + skip, lines[i].size() - skip};
    }
    const ssize_t n = writev(fd, parts, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done;
    auto left = static_cast<std::size_t>(n);
    while (done < lines.size() && left >= lines[done].size() - offset) {
      left -= lines[done].size() - offset;
      offset = 0;
      ++done;
    }
    offset += left;
  }
  return done;
}

class Writer {
 public:
  // Takes the process's clock first, so that it is destroyed after the writer (which uses it
  // when the program ends without stopping the writer).
  Writer() : clock_(&common::system_clock()) {}
  // A program that ends without stopping the writer still gets its last lines out, if the
  // reader takes them within a second.
  ~Writer() { stop(1.0); }

  void write_line(int fd, std::string_view line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sink_) {
      sink_(fd == 1 ? Stream::kOut : Stream::kErr, line);
      return;
    }
    if (!background_) {
      std::FILE* stream = fd == 1 ? stdout : stderr;
      std::fwrite(line.data(), 1, line.size(), stream);
      std::fputc('\n', stream);
      if (std::fflush(stream) != 0 || std::ferror(stream)) {
        std::clearerr(stream);
        ++dropped_;
      }
      return;
    }
    if (queued_bytes_ + line.size() + 1 > budget_) {
      ++dropped_;
      return;
    }
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    queue(fd, std::move(text), lock);
  }

  // As above, for a line the caller gives up: queued as it is, without a copy (a payload line of
  // flowpost is some 20 KB).
  void write_line(int fd, std::string&& line) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (sink_ || !background_ || queued_bytes_ + line.size() + 1 > budget_) {
      lock.unlock();
      write_line(fd, std::string_view(line));
      return;
    }
    line.push_back('\n');
    queue(fd, std::move(line), lock);
  }

  void queue(int fd, std::string&& text, std::unique_lock<std::mutex>& lock) {
    queued_bytes_ += text.size();
    queue_.push_back(Line{fd, std::move(text)});
    lock.unlock();
    ready_.notify_one();
  }

  void start(std::size_t budget, const common::Clock& clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (background_) return;
    std::fflush(stdout);
    clock_ = &clock;
    budget_ = budget;
    never_waits_[0] = never_waits(1);
    never_waits_[1] = never_waits(2);
    background_ = true;
    stopping_ = false;
    deadline_ = kNoDeadline;
    thread_ = std::thread([this] { run(); });
  }

  void stop(double seconds) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!background_) return;
      stopping_ = true;
      deadline_ = clock_->after(seconds).time_since_epoch().count();
    }
    ready_.notify_one();
    thread_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    dropped_ += queue_.size();
    queue_.clear();
    queued_bytes_ = 0;
    background_ = false;
    clock_ = &common::system_clock();  // the caller's clock need not outlive the writer
  }

  std::size_t dropped() {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
  }

  void set_sink(Sink sink) {
    std::lock_guard<std::mutex> lock(mutex_);
    sink_ = std::move(sink);
  }

 private:
  // The background thread: writes queued lines in order until stopped and empty, or until the
  // stop's deadline has passed. Lines for an output that never waits go many to a call.
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    std::vector<std::string> batch;
    while (true) {
      ready_.wait(lock, [&] { return !queue_.empty() || stopping_; });
      if (queue_.empty()) return;
      if (clock_->steady_now().time_since_epoch().count() >= deadline_) return;
      const int fd = queue_.front().fd;
      batch.clear();
      const std::size_t most = never_waits_[fd == 1 ? 0 : 1] ? kBatchLines : 1;
      while (!queue_.empty() && queue_.front().fd == fd && batch.size() < most) {
        batch.push_back(std::move(queue_.front().text));
        queue_.pop_front();
      }
      lock.unlock();
      std::size_t written = 0;
      if (most > 1) {
        written = write_batch(fd, batch);
      } else if (write_all(fd, batch.front(), deadline_, *clock_)) {
        written = 1;
      }
      const std::size_t lines = batch.size();
      std::size_t bytes = 0;
      for (const std::string& text : batch) bytes += text.size();
      batch.clear();  // the lines' memory goes back before the queue is counted down
      lock.lock();
      queued_bytes_ -= bytes;
      dropped_ += lines - written;
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Line> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t budget_ = 0;
  std::size_t dropped_ = 0;
  bool background_ = false;
  bool never_waits_[2] = {false, false};  // standard output, standard error
  bool stopping_ = false;
  static constexpr Ticks kNoDeadline = std::numeric_limits<Ticks>::max();
  std::atomic<Ticks> deadline_{kNoDeadline};
  // Set by `start` before the thread starts and by `stop` after it has ended.
  const common::Clock* clock_;
  Sink sink_;
  std::thread thread_;
};

Writer& writer() {
  static Writer w;
  return w;
}

}  // namespace

void out(std::string_view line) { writer().write_line(1, line); }

void out(std::string&& line) { writer().write_line(1, std::move(line)); }

void err(std::string_view line) { writer().write_line(2, line); }

void start_background_writer(std::size_t budget_bytes, const common::Clock& clock) {
  writer().start(budget_bytes, clock);
}

void stop_background_writer(double seconds) { writer().stop(seconds); }

std::size_t dropped_lines() { return writer().dropped(); }

void set_sink(Sink sink) { writer().set_sink(std::move(sink)); }

}  // namespace console
