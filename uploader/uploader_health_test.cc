/*
 * Drives UploaderHealth through sequences of reported events and checks the text of not_ready()
 * after them. The first test covers database and delete failures, which count at once and are
 * cleared only by their own success call. The second replays tables of timed steps against a fake
 * clock, so a minute of silence needs no real waiting. Both build their own UploaderHealth rather
 * than use the process-wide one, so no state passes between them.
 */
#include "uploader/uploader_health.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace uploader {
namespace {

// The clock never advances here: these two failures make the health not ready immediately, with no
// 60 s window.
TEST(UploaderHealth, NotReadyWhileTheDatabaseOrItsDeletesFail) {
  test_support::FakeClock clock;
  UploaderHealth health(clock);
  EXPECT_EQ(health.not_ready(), "");
  health.database_failed("unable to open database file");
  EXPECT_EQ(health.not_ready(), "the database cannot be read: unable to open database file");
  health.database_read();
  EXPECT_EQ(health.not_ready(), "");
  health.deletes_failed("attempt to write a readonly database");
  EXPECT_EQ(health.not_ready(),
            "deleting accepted exports fails: attempt to write a readonly database");
  health.database_read();  // a pass that opens the database does not mend its deletes
  EXPECT_NE(health.not_ready(), "");
  health.deletes_done();
  EXPECT_EQ(health.not_ready(), "");
}

// Not ready once the endpoint has answered nothing for 60 s while something was asked of it:
// requests outstanding, requests that failed and the wait after them, a client's word that the
// endpoint cannot be reached. Ready again at the first answer.
TEST(UploaderHealth, NotReadyWhileTheEndpointAnswersNothingForAMinute) {
  // A step whose event is empty only lets time pass; the state is still checked after it.
  struct Step {
    double advance;  // seconds before the event
    const char* event;
    const char* expected;  // not_ready() afterwards; "" ready
  };
  const std::string silent = "the endpoint has answered no request for ";
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the case where answers go on, the answer at 50 s restarts the silence for the request still
  // outstanding. At 100 s it has lasted 50 s, so the health is ready; at 110 s it reaches 60 s,
  // and the limit itself already counts as not ready.
  const std::vector<Case> cases = {
      {"a request that is never answered",
       {{0, "start", ""},
        {59, "", ""},
        {1, "", "60 s: requests outstanding"},
        {100, "", "160 s: requests outstanding"}}},
      {"a failure, its wait, and the next failure",
       {{0, "start", ""},
        {1, "unanswered", ""},
        {59, "", "60 s: Connection refused"},
        {1, "start", "61 s: Connection refused"},
        {0, "unanswered", "61 s: Connection refused"},
        {60, "", "121 s: Connection refused"},
        {0, "start", "121 s: Connection refused"},
        {0, "answered", ""}}},
      {"answers go on while one request waits long",
       {{0, "start", ""},
        {0, "start", ""},
        {50, "answered", ""},
        {50, "", ""},
        {10, "", "60 s: requests outstanding"},  // nothing answered since
        {0, "answered", ""}}},
      {"all brokers down while messages are outstanding",
       {{0, "start", ""},
        {1, "unreachable", ""},
        {59, "", "60 s: Kafka: all brokers down"},
        {0, "answered", ""}}},
      {"the word that the endpoint is down starts the clock",
       {{0, "start", ""},
        {0, "answered", ""},
        {0, "start", ""},
        {30, "answered", ""},
        {0, "unreachable", ""},
        {59, "", ""},
        {1, "", "60 s: Kafka: all brokers down"}}},
      {"a stop abandons what is outstanding",
       {{0, "start", ""},
        {10, "abandoned", ""},
        {100, "", ""},
        {0, "start", ""},
        {0, "answered", ""},
        {100, "", ""}}},
      {"a failure, then the rest abandoned: the silence goes on until an answer",
       {{0, "start", ""},
        {0, "start", ""},
        {1, "unanswered", ""},
        {0, "abandoned", ""},
        {59, "", "60 s: Connection refused"},
        {0, "start", "60 s: Connection refused"},
        {0, "answered", ""}}},
      {"nothing asked, nothing failing", {{1000, "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The health keeps a reference to the clock, so the clock is declared first and destroyed
    // last.
    test_support::FakeClock clock;
    UploaderHealth health(clock);
    int i = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(i++);
      // Time moves before the event, so a silence that starts with this event is measured from the
      // advanced time.
      clock.advance(step.advance);
      const std::string event = step.event;
      if (event == "start") health.request_started();
      if (event == "answered") health.request_answered();
      if (event == "unanswered") health.request_unanswered("Connection refused");
      if (event == "unreachable") health.endpoint_unreachable("Kafka: all brokers down");
      if (event == "abandoned") health.requests_abandoned();
      const std::string expected = step.expected;
      // An empty expectation must stay empty, without the shared prefix, because "" is what
      // not_ready() returns when ready.
      EXPECT_EQ(health.not_ready(), expected.empty() ? "" : silent + expected);
    }
  }
}

}  // namespace
}  // namespace uploader
