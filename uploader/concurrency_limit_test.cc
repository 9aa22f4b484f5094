#include "uploader/concurrency_limit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <vector>

#include "tests/support/fake_clock.h"
#include "uploader/upload_options.h"

namespace uploader {
namespace {

using Answer = ConcurrencyLimit::Answer;

// One round trip of as many requests as the limit allows (or `requests`), all started now and
// answered `rtt` seconds later, each with `answer`.
void round_trip(ConcurrencyLimit& limit, const test_support::FakeClock& clock, double rtt,
                Answer answer = Answer::kAnswered, int requests = 0) {
  const int n = requests > 0 ? requests : limit.limit();
  const auto started = clock.steady_now();
  for (int i = 1; i <= n; ++i) limit.started(static_cast<std::size_t>(i));
  clock.advance(rtt);
  for (int i = 0; i < n; ++i) limit.answered(started, clock.steady_now(), answer);
}

struct Step {
  double rtt;
  Answer answer;
  int requests;  // 0: as many as the limit
  int limit_after;
};

TEST(ConcurrencyLimit, GrowsWhileFlatAndCutsOnBackpressureNoAnswerAndRisingRoundTrips) {
  struct Case {
    const char* name;
    int max;
    std::vector<Step> steps;
    std::uint64_t cuts;
  };
  const Answer ok = Answer::kAnswered;
  for (const Case& c : std::vector<Case>{
           // The first round sets the baseline; each flat round after it adds one, up to max.
           {"flat",
            7,
            {{0.01, ok, 0, 4},
             {0.01, ok, 0, 5},
             {0.011, ok, 0, 6},
             {0.01, ok, 0, 7},
             {0.01, ok, 0, 7}},
            0},
           // A round that never reached the limit says nothing about more.
           {"not reached", 64, {{0.01, ok, 0, 4}, {0.01, ok, 2, 4}, {0.01, ok, 2, 4}}, 0},
           // All answers of a cut round were started before the cut: one cut, not four. Rounds
           // are of at least four answers: three at a limit of 3 are not one yet.
           {"503",
            64,
            {{0.01, ok, 0, 4},
             {0.01, ok, 0, 5},
             {0.01, Answer::kBackpressure, 0, 3},
             {0.01, ok, 0, 3},
             {0.01, ok, 0, 4}},
            1},
           {"no answer",
            64,
            {{0.01, ok, 0, 4},
             {30, Answer::kNone, 0, 3},
             {0.01, Answer::kNone, 0, 2},
             {0.01, Answer::kNone, 0, 1},
             {0.01, Answer::kNone, 0, 1}},
            4},
           // Twice the baseline and more: cut. Between near and clear: held.
           {"rtt rise",
            64,
            {{0.02, ok, 0, 4},
             {0.02, ok, 0, 5},
             {0.035, ok, 0, 5},
             {0.06, ok, 0, 3},
             {0.02, ok, 0, 3},
             {0.02, ok, 0, 4}},
            1},
           // Slow rounds that never reached the limit are not the limit's doing.
           {"slow below the limit", 64, {{0.01, ok, 0, 4}, {0.05, ok, 2, 4}, {0.05, ok, 2, 4}}, 0},
           // A clear rise on short round trips only past the margin.
           {"short round trips",
            64,
            {{0.0002, ok, 0, 4}, {0.0006, ok, 0, 5}, {0.004, ok, 0, 5}, {0.010, ok, 0, 3}},
            1},
       }) {
    SCOPED_TRACE(c.name);
    test_support::FakeClock clock;
    ConcurrencyLimit limit(kAdaptiveConcurrency, c.max, clock);
    EXPECT_EQ(limit.limit(), 4);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      round_trip(limit, clock, s.rtt, s.answer, s.requests);
      EXPECT_EQ(limit.limit(), s.limit_after) << "after step " << i;
    }
    EXPECT_EQ(limit.cuts(), c.cuts);
  }
}

TEST(ConcurrencyLimit, BaselineFollowsTheRoundsFallingFasterThanItRises) {
  test_support::FakeClock clock;
  ConcurrencyLimit limit(kAdaptiveConcurrency, 1000, clock);
  round_trip(limit, clock, 0.020);
  EXPECT_DOUBLE_EQ(limit.baseline_seconds(), 0.020);
  round_trip(limit, clock, 0.010);
  EXPECT_DOUBLE_EQ(limit.baseline_seconds(), 0.015);
  const int held = limit.limit();
  round_trip(limit, clock, 0.030);  // held, not cut: below twice the baseline plus the margin
  EXPECT_DOUBLE_EQ(limit.baseline_seconds(), 0.018);
  EXPECT_EQ(limit.limit(), held);
  // An endpoint slower for good becomes the new normal, and the limit grows again.
  for (int i = 0; i < 30; ++i) round_trip(limit, clock, 0.030);
  EXPECT_GT(limit.baseline_seconds(), 0.029);
  EXPECT_GT(limit.limit(), held);
  EXPECT_EQ(limit.cuts(), 0u);
}

// The first round trips on new connections can be far shorter than all that follow (a server
// whose small writes meet delayed acknowledgements answers in 5 ms, then in 43). The rounds cut
// the limit, and it grows again from the endpoint's real time.
TEST(ConcurrencyLimit, ABaselineTooLowFromTheFirstRoundDoesNotHoldTheLimitDown) {
  test_support::FakeClock clock;
  ConcurrencyLimit limit(kAdaptiveConcurrency, 64, clock);
  round_trip(limit, clock, 0.005);
  int lowest = limit.limit();
  for (int i = 0; i < 12; ++i) {
    round_trip(limit, clock, 0.043);
    lowest = std::min(lowest, limit.limit());
  }
  EXPECT_LT(lowest, 4);
  const std::uint64_t cuts = limit.cuts();
  for (int i = 0; i < 40; ++i) round_trip(limit, clock, 0.043);
  EXPECT_NEAR(limit.baseline_seconds(), 0.043, 0.001);
  EXPECT_GE(limit.limit(), 20);
  EXPECT_EQ(limit.cuts(), cuts);
}

// A steady pipeline, as the upload loop keeps it: each answer 20 ms after its start, and
// requests started whenever the limit allows. At the start the limit grows by a quarter each round
// trip, not by one (which would take 60 round trips to reach 64), and no answer lets more than
// two requests start: one in its place and one for the growth, so new connections come one at a
// time.
TEST(ConcurrencyLimit, StartsFastOneRequestAtATimeWhileTheRoundTripsStayFlat) {
  test_support::FakeClock clock;
  ConcurrencyLimit limit(kAdaptiveConcurrency, 64, clock);
  const auto begun = clock.steady_now();
  std::deque<common::Clock::Instant> in_flight;
  int most_started_at_once = 0;
  const auto fill = [&] {
    int started = 0;
    while (in_flight.size() < static_cast<std::size_t>(limit.limit())) {
      in_flight.push_back(clock.steady_now());
      limit.started(in_flight.size());
      ++started;
    }
    return started;
  };
  fill();
  for (int answers = 0; limit.limit() < 64 && answers < 10000; ++answers) {
    const double due =
        0.020 - std::chrono::duration<double>(clock.steady_now() - in_flight.front()).count();
    if (due > 0) clock.advance(due);
    limit.answered(in_flight.front(), clock.steady_now(), Answer::kAnswered);
    in_flight.pop_front();
    most_started_at_once = std::max(most_started_at_once, fill());
  }
  EXPECT_EQ(limit.limit(), 64);
  EXPECT_LT(std::chrono::duration<double>(clock.steady_now() - begun).count(), 0.4);
  EXPECT_LE(most_started_at_once, 2);
  EXPECT_EQ(limit.cuts(), 0u);
}

TEST(ConcurrencyLimit, StartsWithinItsMaximumAndAFixedNumberNeverMoves) {
  test_support::FakeClock clock;
  EXPECT_EQ(ConcurrencyLimit(kAdaptiveConcurrency, 2, clock).limit(), 2);
  ConcurrencyLimit fixed(16, 64, clock);
  round_trip(fixed, clock, 0.01);
  round_trip(fixed, clock, 0.01, Answer::kBackpressure);
  round_trip(fixed, clock, 0.01, Answer::kNone);
  round_trip(fixed, clock, 5);
  EXPECT_EQ(fixed.limit(), 16);
  EXPECT_EQ(fixed.cuts(), 0u);
}

}  // namespace
}  // namespace uploader
