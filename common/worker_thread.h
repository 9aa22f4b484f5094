// A thread that can be joined with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <thread>

namespace common {

class WorkerThread {
 public:
  WorkerThread() = default;
  ~WorkerThread() { join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  void start(std::function<void()> body) {
    std::promise<void> ended;
    ended_ = ended.get_future();
    thread_ = std::thread([body = std::move(body), ended = std::move(ended)]() mutable {
      body();
      ended.set_value();
    });
  }

  // Started and not yet joined.
  bool joinable() const { return thread_.joinable(); }

  // Waits for the thread's end, at most `timeout` seconds when given. Returns whether it ended.
  bool join(std::optional<double> timeout = std::nullopt) {
    if (!thread_.joinable()) return true;
    if (timeout &&
        ended_.wait_for(std::chrono::duration<double>(*timeout)) != std::future_status::ready) {
      return false;
    }
    thread_.join();
    return true;
  }

 private:
  std::thread thread_;
  std::future<void> ended_;
};

}  // namespace common
