/*
 * Makes snapshots by hand, with no program or port involved, and checks what both renderers write
 * for flowpost's last failure.
 */
#include <gtest/gtest.h>

#include "status/agent_status.h"
#include "tests/support/json.h"

namespace status {
namespace {

// The time is fixed at 1000 so that ages come out exact; flowtap and the store keep their
// defaults.
Snapshot flowpost_up(std::vector<Sample> samples) {
  Snapshot s;
  s.time = 1000;
  s.flowpost.state = ProgramState::State::kUp;
  s.flowpost.ready = true;
  s.flowpost.samples.all = std::move(samples);
  return s;
}

// flowpost's last failure is shown with its age, and as null in JSON when there has been none.
TEST(StatusRender, FlowpostsLastFailure) {
  // A failure stamped 990 in a snapshot taken at 1000 is 10 s old in both forms.
  const Snapshot failed = flowpost_up({{"flowpost_last_failure_timestamp_seconds",
                                        {{"reason", "export 7: no answer within 60 s"}},
                                        990}});
  const std::string text = render_text(failed, nullptr);
  EXPECT_NE(text.find("          last failure 10 s ago: export 7: no answer within 60 s\n"),
            std::string::npos)
      << text;
  const test_support::Json j = test_support::parse_json(render_json(failed, nullptr));
  EXPECT_EQ(j["flowpost"]["last_failure"]["reason"].text, "export 7: no answer within 60 s");
  EXPECT_EQ(j["flowpost"]["last_failure"]["age_seconds"].number(), 10);

  // flowpost is up and has a sample, but none of the failure series, so the text omits the line.
  const Snapshot fine = flowpost_up({{"flowpost_concurrency_limit", {}, 4}});
  EXPECT_EQ(render_text(fine, nullptr).find("last failure"), std::string::npos);
  EXPECT_EQ(test_support::parse_json(render_json(fine, nullptr))["flowpost"]["last_failure"].type,
            test_support::Json::Type::kNull);
}

}  // namespace
}  // namespace status
