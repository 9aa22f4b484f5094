// One budget in bytes for everything flowpost holds of the exports in hand: those being read,
// those read ahead and the bodies of requests in flight. The reader grows a share as it
// serialises rows, so that what it reads is counted before it is read on; each export's part is
// split off and given back when its request has ended (or it was dropped). Whatever the exports'
// sizes, the reader stops or waits while the budget is spent. An export larger than the whole
// budget is taken when nothing else is held, and so is sent alone.
//
//   ByteBudget budget(64 << 20);
//   ByteBudget::Share share = budget.take(body.size());   // may wait; given back when destroyed
//   if (!budget.try_grow(chunk, row_bytes)) ...           // no room: stop reading ahead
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
    // Moves `bytes` of this share (at most all of it) into a share of their own.
    Share split(std::size_t bytes);
    // Gives back what this share holds beyond `bytes`.
    void shrink_to(std::size_t bytes);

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
  // Adds `bytes` to `share` (empty, or of this budget) when they fit beside what is held, or when
  // `share` is all that is held, or the budget was cancelled; returns whether it did. Never waits.
  bool try_grow(Share& share, std::size_t bytes);
  // Adds `bytes` to `share` whatever is held: for a few bytes more than was counted ahead.
  void force_grow(Share& share, std::size_t bytes);
  // Waits up to `seconds` until `bytes` would fit beside what is held, or nothing is held, or the
  // budget was cancelled; returns whether one of them came.
  bool wait_for_room(std::size_t bytes, double seconds);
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
