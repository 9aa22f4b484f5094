/*
 * Feeds the parser one mixed answer, then a list of broken ones, and checks the sums and the
 * refusals that come out.
 */
#include "status/prometheus_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace status {
namespace {

// What the programs serve is read sample by sample; anything else on the port is not taken for
// figures.
TEST(PrometheusText, SamplesAreReadAndOtherTextRefused) {
  // Six samples remain once the two comments and the blank line are passed over; one line ends in
  // a carriage return and one carries a timestamp.
  const auto s = parse_prometheus_text(
      "# HELP flowtap_drops_total Drops.\n# TYPE flowtap_drops_total counter\n"
      "flowtap_drops_total{cause=\"kernel\"} 3\n"
      "flowtap_drops_total{cause=\"malformed\",exporter=\"a\\\"b\\\\c\"} 4\r\n"
      "\nflowtap_up 1 1700000000000\nflowtap_big 1.5e+06\nflowtap_nan NaN\nflowtap_inf +Inf\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->all.size(), 6u);
  // Both series of the name are added: 3 + 4.
  EXPECT_EQ(s->sum("flowtap_drops_total"), 7);
  EXPECT_EQ(s->sum("flowtap_drops_total", {{"cause", "kernel"}}), 3);
  EXPECT_EQ(s->sum("flowtap_drops_total", {{"exporter", "a\"b\\c"}}), 4);
  EXPECT_EQ(s->sum("flowtap_up"), 1);
  EXPECT_EQ(s->sum("flowtap_big"), 1.5e6);
  EXPECT_TRUE(std::isnan(s->sum("flowtap_nan")));
  EXPECT_TRUE(std::isinf(s->sum("flowtap_inf")));
  EXPECT_EQ(s->sum("flowtap_absent"), 0);
  // Empty text is a valid answer without samples, not a refusal.
  EXPECT_TRUE(parse_prometheus_text("")->all.empty());
  // One bad line is enough for nullopt.
  for (const char* text :
       {"<html>hello</html>\n", "HTTP/1.1 200 OK\n", "flowtap_x\n", "flowtap_x{a=\"1\" 2\n",
        "flowtap_x{a=1} 2\n", "flowtap_x 1 2 x\n", "flowtap_x twelve\n",
        "flowtap_x{a=\"unterminated} 1\n", "\x01\x02\n", "9lives 1\n"}) {
    EXPECT_FALSE(parse_prometheus_text(text)) << text;
  }
}

}  // namespace
}  // namespace status
