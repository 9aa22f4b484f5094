#include "metrics/periodic_report.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace metrics {
namespace {

TEST(PeriodicReport, ReportsEveryPeriodAndStopsAtOnce) {
  std::atomic<int> reports{0};
  {
    PeriodicReport report(0.05, [&] { ++reports; });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  const int seen = reports;
  EXPECT_GE(seen, 3);
  EXPECT_LE(seen, 9);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reports, seen);  // none after the end

  const auto begun = std::chrono::steady_clock::now();
  {
    PeriodicReport idle(60, [&] { ++reports; });
  }
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(1));
  EXPECT_EQ(reports, seen);
}

}  // namespace
}  // namespace metrics
