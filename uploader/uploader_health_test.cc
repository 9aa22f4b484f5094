#include "uploader/uploader_health.h"

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace uploader {
namespace {

TEST(UploaderHealth, NotReadyWhileTheDatabaseFailsOrNoRequestIsAnswered) {
  test_support::FakeClock clock;
  UploaderHealth health(clock);
  EXPECT_EQ(health.not_ready(), "");

  health.database_failed("unable to open database file");
  EXPECT_EQ(health.not_ready(), "the database cannot be read: unable to open database file");
  health.database_read();
  EXPECT_EQ(health.not_ready(), "");

  health.request_answered();
  clock.advance(30);
  health.request_unanswered("Connection refused");
  EXPECT_EQ(health.not_ready(), "");  // a request of the last minute was answered
  clock.advance(31);
  health.request_unanswered("Connection refused");
  EXPECT_EQ(health.not_ready(), "no request of the last 60 s got an answer: Connection refused");
  health.request_answered();  // a refusal is an answer too
  EXPECT_EQ(health.not_ready(), "");
  clock.advance(61);
  EXPECT_EQ(health.not_ready(), "");  // no request at all in the last minute: nothing failed
}

}  // namespace
}  // namespace uploader
