#include "common/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>

#include "tests/support/fake_clock.h"
#include "tests/support/wait.h"

namespace {

// Standard output sent into a pipe for the test's length; the read end is the test's.
class PipedStdout {
 public:
  PipedStdout() {
    EXPECT_EQ(pipe(fds_), 0);
    fflush(stdout);
    saved_ = dup(1);
    dup2(fds_[1], 1);
    close(fds_[1]);
  }
  ~PipedStdout() {
    dup2(saved_, 1);
    close(saved_);
    if (fds_[0] >= 0) close(fds_[0]);
  }
  void close_reader() {
    close(fds_[0]);
    fds_[0] = -1;
  }
  std::string read_some() {
    char buffer[65536];
    const ssize_t n = read(fds_[0], buffer, sizeof(buffer));
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }
  // The bytes written into the pipe and not read yet.
  int unread() const {
    int n = 0;
    return ioctl(fds_[0], FIONREAD, &n) == 0 ? n : -1;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// Standard output sent to the file `path` for the test's length.
class RedirectedStdout {
 public:
  explicit RedirectedStdout(const char* path) {
    fflush(stdout);
    saved_ = dup(1);
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0) << path;
    dup2(fd, 1);
    close(fd);
  }
  ~RedirectedStdout() {
    dup2(saved_, 1);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// A reader that stops reading, and one that has gone: the caller is never held up, what does
// not fit the budget or cannot be written is counted, and stopping keeps to its deadline.
TEST(BackgroundWriter, StalledOrClosedOutputNeverHoldsUpTheCaller) {
  signal(SIGPIPE, SIG_IGN);
  for (const bool closed : {false, true}) {
    SCOPED_TRACE(closed ? "closed" : "stalled");
    PipedStdout piped;
    if (closed) piped.close_reader();
    const std::size_t dropped_before = console::dropped_lines();
    console::start_background_writer(std::size_t{64} * 1024);
    const std::string line(999, 'x');  // 1000 bytes with the line break
    // A caller held up by the reader would wait for ever: the bounds leave a busy machine room.
    const auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) console::out(line);  // 1 MB: far more than pipe and budget
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
    // The writer has had its turn at the pipe before the stop's deadline runs.
    if (!closed) {
      EXPECT_TRUE(test_support::wait_until([&] { return piped.unread() >= 1000; }, 30));
    }
    const auto stopping = std::chrono::steady_clock::now();
    console::stop_background_writer(0.3);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(5));
    const std::size_t dropped = console::dropped_lines() - dropped_before;
    if (closed) {
      EXPECT_EQ(dropped, 1000u);
    } else {
      // A pipe holds 64 KiB, the budget another 64 KiB: most lines were dropped, some written.
      EXPECT_GT(dropped, 800u);
      EXPECT_LT(dropped, 1000u);
      const std::string written = piped.read_some();
      EXPECT_EQ(written.substr(0, 1000), line + "\n");
    }
  }
}

// The stop's deadline runs on the writer's clock: with a stalled reader, a stop given an hour
// ends once that clock has passed the hour, in no real hour, and drops what was left.
TEST(BackgroundWriter, StopDeadlineRunsOnTheWritersClock) {
  signal(SIGPIPE, SIG_IGN);
  PipedStdout piped;
  test_support::FakeClock clock;
  const std::size_t dropped_before = console::dropped_lines();
  console::start_background_writer(std::size_t{256} * 1024, clock);
  const std::string line(999, 'x');
  for (int i = 0; i < 200; ++i) console::out(line);  // 200 KB: more than the pipe holds
  EXPECT_TRUE(test_support::wait_until([&] { return piped.unread() >= 1000; }, 30));
  auto stopped = std::async(std::launch::async, [] { console::stop_background_writer(3600); });
  // The stop sets its deadline when it starts: the clock is moved on until it has passed it.
  for (int i = 0;
       i < 3000 && stopped.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
       ++i) {
    clock.advance(3600);
  }
  const bool ended = stopped.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  if (!ended) piped.close_reader();  // writes fail at once: the stop ends, the test fails
  stopped.wait();
  ASSERT_TRUE(ended) << "the stop waited for real time";
  const std::size_t dropped = console::dropped_lines() - dropped_before;
  EXPECT_GT(dropped, 100u);  // the pipe took some 64 lines, the rest were dropped
  EXPECT_LT(dropped, 200u);
}

// Lines written in the background keep their order, and every one arrives when the reader keeps up.
TEST(BackgroundWriter, KeepsOrderAndLosesNothingWhenTheReaderKeepsUp) {
  PipedStdout piped;
  const std::size_t dropped_before = console::dropped_lines();
  console::start_background_writer();
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    console::out("line " + std::to_string(i));
    expected += "line " + std::to_string(i) + "\n";
  }
  console::stop_background_writer(5);
  std::string got;
  while (got.size() < expected.size()) {
    const std::string more = piped.read_some();
    if (more.empty()) break;
    got += more;
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(console::dropped_lines(), dropped_before);
}

// Output to a file or a device goes many lines to a write: lines of every size, some longer
// than one write of a pipe, arrive whole and in order; a device that fails every write (a full
// disk) drops each line and counts it.
TEST(BackgroundWriter, FileOutputKeepsOrderAndCountsFailedWrites) {
  const std::string file = testing::TempDir() + "console_test_out.txt";
  std::string expected;
  {
    RedirectedStdout redirected(file.c_str());
    const std::size_t dropped_before = console::dropped_lines();
    console::start_background_writer();
    for (int i = 0; i < 500; ++i) {
      const std::string line =
          std::to_string(i) + std::string(static_cast<std::size_t>(i * 37 % 9000), 'y');
      console::out(line);
      expected += line + "\n";
    }
    console::stop_background_writer(5);
    EXPECT_EQ(console::dropped_lines(), dropped_before);
  }
  std::FILE* in = std::fopen(file.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  std::string got;
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof(buffer), in)) > 0;) got.append(buffer, n);
  std::fclose(in);
  std::remove(file.c_str());
  EXPECT_EQ(got, expected);

  RedirectedStdout full("/dev/full");
  const std::size_t dropped_before = console::dropped_lines();
  console::start_background_writer();
  for (int i = 0; i < 10; ++i) console::out("lost " + std::to_string(i));
  console::stop_background_writer(5);
  EXPECT_EQ(console::dropped_lines() - dropped_before, 10u);
}

}  // namespace
