#include "uploader/concurrency_limit.h"

#include <algorithm>
#include <chrono>

#include "uploader/upload_options.h"

namespace uploader {

ConcurrencyLimit::ConcurrencyLimit(int fixed, int max, const common::Clock& clock)
    : clock_(clock),
      adaptive_(fixed == kAdaptiveConcurrency),
      max_(std::max(max, 1)),
      limit_(adaptive_ ? std::min(kStartLimit, max_) : fixed) {}

void ConcurrencyLimit::resume_at(int limit) {
  if (!adaptive_) return;
  limit_ = std::clamp(limit, 1, max_);
  starting_ = false;
}

void ConcurrencyLimit::started(std::size_t in_flight) {
  if (in_flight >= static_cast<std::size_t>(limit_)) reached_ = true;
}

void ConcurrencyLimit::answered(common::Clock::Instant started_at, common::Clock::Instant ended_at,
                                Answer answer) {
  if (!adaptive_) return;
  const bool after_cut = started_at >= last_cut_;
  if (answer != Answer::kAnswered) {
    if (after_cut) cut();
    return;
  }
  if (!after_cut) return;             // its time says how the larger limit fared, which is gone
  if (ended_at < started_at) return;  // its round trip is not known
  rtt_sum_ += std::max(0.0, std::chrono::duration<double>(ended_at - started_at).count());
  if (++answers_ >= (starting_ ? kMinRound : std::max(limit_, kMinRound))) end_round();
}

void ConcurrencyLimit::end_round() {
  const double mean = rtt_sum_ / answers_;
  const bool reached = reached_;
  answers_ = 0;
  rtt_sum_ = 0;
  reached_ = false;
  if (baseline_ == 0) {
    baseline_ = mean;  // the first round only measures
    return;
  }
  // One request at a time queues nothing of ours behind another: its round trip is the
  // endpoint's own time, whatever the baseline said before.
  if (limit_ == 1) {
    baseline_ = mean;
    if (reached) limit_ = std::min(2, max_);
    return;
  }
  // A start round is too short to cut on: it only ends the start.
  const bool rise = reached && !starting_ && mean > baseline_ * kRiseFactor + kRiseMargin;
  const bool near = mean <= baseline_ * kNearFactor + kNearMargin;
  // Cut rounds move the baseline too: the first round trips on new connections can be far
  // shorter than those that follow (a server's small writes meet delayed acknowledgements once a
  // connection is past its first exchanges), and a baseline that never rose past them would keep
  // the limit cut for ever.
  baseline_ += (mean - baseline_) * (mean > baseline_ ? kBaselineRise : kBaselineFall);
  if (rise) {
    cut();
  } else if (reached && near) {
    limit_ = std::min(limit_ + 1, max_);
  } else if (reached) {
    starting_ = false;  // the round trips begin to rise: from here, one a round
  }
}

void ConcurrencyLimit::cut() {
  limit_ = std::max(1, static_cast<int>(limit_ * kCutFactor));
  ++cuts_;
  starting_ = false;
  last_cut_ = clock_.steady_now();
  answers_ = 0;
  rtt_sum_ = 0;
  reached_ = false;
}

}  // namespace uploader
