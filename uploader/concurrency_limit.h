// How many requests flowpost keeps in flight. A fixed number stays as it is. Adaptive: additive
// increase, multiplicative decrease on what the endpoint shows of its capacity.
//
// It starts at kStartLimit. Answers are taken in rounds of as many answers as the limit (at least
// kMinRound, so that one slow answer is not a round); a round in which the limit was reached and
// whose mean round-trip time stayed near the baseline raises the limit by one. At the start,
// until the first cut or the first round that reached the limit and did not stay near, rounds are
// of kMinRound answers: the limit grows by a quarter each round trip rather than by one, and still
// one request, so one new connection, at a time (no burst of handshakes); such a short round
// ends the start but does not cut. The limit is cut
// by kCutFactor on a 429 or 503, on a request without an answer (refused, reset, timed out), and
// on a round that reached the limit and whose mean round-trip time rose clearly above the
// baseline. Only requests started after the last cut can cut again: those already in flight then
// got their answers under the larger limit.
//
// The baseline is a moving average of the round means, falling faster than it rises: an endpoint
// that has become slower for good becomes the new normal rather than a cut for ever, and a busy
// moment does not make every later round look like a rise. A round at a limit of 1 is the
// endpoint's own time: it becomes the baseline, and the limit grows from there.
//
//   ConcurrencyLimit limit(kAdaptiveConcurrency, 64, clock);
//   if (in_flight < limit.limit()) { start(); limit.started(in_flight + 1); }
//   limit.answered(started_at, clock.steady_now(), ConcurrencyLimit::Answer::kBackpressure);
#pragma once

#include <cstdint>

#include "common/clock.h"

namespace uploader {

class ConcurrencyLimit {
 public:
  static constexpr int kStartLimit = 4;
  static constexpr double kCutFactor = 0.75;
  // A round's mean counts as near the baseline up to this factor, and as a clear rise past
  // kRiseFactor times the baseline plus kRiseMargin (short round trips vary by more than their
  // own length).
  static constexpr double kNearFactor = 1.5;
  static constexpr double kNearMargin = 0.002;
  static constexpr double kRiseFactor = 2.0;
  static constexpr double kRiseMargin = 0.005;
  // How far a round's mean pulls the baseline towards it: up, and down.
  static constexpr double kBaselineRise = 0.2;
  static constexpr double kBaselineFall = 0.5;
  static constexpr int kMinRound = 4;

  enum class Answer {
    kAnswered,      // any status but 429 and 503
    kBackpressure,  // 429 or 503
    kNone,          // no answer: refused, reset, timed out
  };

  // `fixed`: a number of requests, or kAdaptiveConcurrency (0) for a limit from 1 to `max`.
  // `clock` must outlive the limit.
  ConcurrencyLimit(int fixed, int max, const common::Clock& clock);

  int limit() const { return limit_; }
  bool adaptive() const { return adaptive_; }
  // An adaptive limit goes on from `limit` (kept from an earlier run against the same endpoint,
  // at most `max`) instead of kStartLimit, one a round from there; its baseline is measured
  // anew. A fixed limit stays as it is.
  void resume_at(int limit);
  // A request has started; `in_flight` are in flight now, itself included.
  void started(std::size_t in_flight);
  // The request started at `started_at` (on the clock's steady time) ended at `ended_at`; an end
  // before the start means its round trip is not known.
  void answered(common::Clock::Instant started_at, common::Clock::Instant ended_at, Answer answer);

  double baseline_seconds() const { return baseline_; }  // 0 until the first round
  std::uint64_t cuts() const { return cuts_; }

 private:
  void cut();
  void end_round();

  const common::Clock& clock_;
  bool adaptive_;
  int max_;
  int limit_;
  double baseline_ = 0;
  std::uint64_t cuts_ = 0;
  common::Clock::Instant last_cut_{};
  bool starting_ = true;  // rounds of kMinRound answers until the first sign of the endpoint's load
  // The round under way.
  int answers_ = 0;
  double rtt_sum_ = 0;
  bool reached_ = false;
};

}  // namespace uploader
