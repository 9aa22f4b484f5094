// One budget in bytes for everything flowpost holds of the exports in hand: those read ahead and
// the bodies of requests in flight. A share is taken for each export once it is made ready, and
// given back when its request has ended (or it was dropped): the reader waits while the budget is
// spent, whatever the exports' sizes. An export larger than the whole budget is taken when
// nothing else is held, and so is sent alone.
//
//   ByteBudget budget(64 << 20);
//   ByteBudget::Share share = budget.take(body.size());   // may wait; given back when destroyed
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace uploader {

class ByteBudget {
 public:
  explicit ByteBudget(std::size_t bytes) : limit_(bytes) {}

  // Bytes held until destroyed (or moved from).
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept { *this = std::move(other); }
    Share& operator=(Share&& other) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share() { give_back(); }
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ByteBudget;
    Share(ByteBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    void give_back();
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  // Waits until `bytes` fit beside what is held, or nothing is held, or the budget was cancelled;
  // then holds them. Safe from any thread.
  Share take(std::size_t bytes);
  // Ends every wait, now and later (a stop): takes then hold at once.
  void cancel();
  std::size_t held() const;
  std::size_t limit() const { return limit_; }

 private:
  void give(std::size_t bytes);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::size_t held_ = 0;
  bool cancelled_ = false;
};

}  // namespace uploader
