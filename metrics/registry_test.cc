/*
 * Checks the Registry on its own, without a server: the exact rendered text with its escapes, sums
 * over labels, the bound on series and counting from several threads. Registries are local to each
 * test, so nothing leaks between tests through the global one.
 */
#include "metrics/registry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace metrics {
namespace {

TEST(Registry, RendersTheTextFormat) {
  Registry r;
  r.counter("demo_drops_total", "Datagrams dropped, by cause.", {{"cause", "input_full"}}).add(3);
  // Never added to, yet it must be rendered as 0; the family keeps the help text of the first
  // call.
  r.counter("demo_drops_total", "ignored", {{"cause", "too_old"}});
  // Finds the first series again, so it ends at 3 + 2 = 5.
  r.counter("demo_drops_total", "ignored", {{"cause", "input_full"}}).add(2);
  r.gauge("demo_backlog_age_seconds", "Age of the\noldest \\ export.").set(12.5);
  double depth = 7;
  r.gauge_callback("demo_queue_depth", "Items waiting.", {{"queue", "input"}},
                   [&] { return depth; });
  r.counter("demo_lost_total", "Lost.", {{"exporter", "a\"b\\c\nd"}, {"source", "0"}}).add();
  // Changed after registration: the text must show 9, because the callback is read at rendering
  // time.
  depth = 9;
  EXPECT_EQ(r.render(),
            "# HELP demo_drops_total Datagrams dropped, by cause.\n"
            "# TYPE demo_drops_total counter\n"
            "demo_drops_total{cause=\"input_full\"} 5\n"
            "demo_drops_total{cause=\"too_old\"} 0\n"
            "# HELP demo_backlog_age_seconds Age of the\\noldest \\\\ export.\n"
            "# TYPE demo_backlog_age_seconds gauge\n"
            "demo_backlog_age_seconds 12.5\n"
            "# HELP demo_queue_depth Items waiting.\n"
            "# TYPE demo_queue_depth gauge\n"
            "demo_queue_depth{queue=\"input\"} 9\n"
            "# HELP demo_lost_total Lost.\n"
            "# TYPE demo_lost_total counter\n"
            "demo_lost_total{exporter=\"a\\\"b\\\\c\\nd\",source=\"0\"} 1\n");
  EXPECT_EQ(r.total("demo_drops_total"), 5);
  EXPECT_EQ(r.total("demo_drops_total", {{"cause", "too_old"}}), 0);
  EXPECT_EQ(r.total("demo_lost_total", {{"source", "0"}}), 1);
  EXPECT_EQ(r.total("demo_lost_total", {{"source", "1"}}), 0);
  EXPECT_EQ(r.total("demo_missing_total"), 0);
  // The name already belongs to a counter, so asking for a gauge must throw.
  EXPECT_THROW(r.gauge("demo_drops_total", "x"), std::logic_error);
}

// Labels from outside cannot grow the registry past its bound; what is counted past it is kept.
TEST(Registry, SeriesPastTheBoundShareOne) {
  Registry r;
  // Of 1050 label sets the first 1000 get their own series; the last 50 share one, which reaches
  // 50 * 2 = 100.
  for (std::size_t i = 0; i < Registry::kMaxSeries + 50; ++i) {
    r.counter("demo_lost_total", "Lost.", {{"exporter", std::to_string(i)}}).add(2);
  }
  const std::string text = r.render();
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // One HELP and one TYPE line, 1000 separate series and the shared one make 1003 lines.
  EXPECT_EQ(lines, 2 + Registry::kMaxSeries + 1);
  EXPECT_NE(text.find("demo_lost_total{exporter=\"other\"} 100\n"), std::string::npos);
  // Nothing is lost past the bound: 1050 * 2 = 2100.
  EXPECT_EQ(r.total("demo_lost_total"), 2.0 * (Registry::kMaxSeries + 50));
}

TEST(Registry, CountsFromSeveralThreads) {
  Registry r;
  Counter& c = r.counter("demo_total", "n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.add();
      // Renders while other threads may still be adding, so reading and counting overlap.
      r.render();
    });
  }
  for (auto& t : threads) t.join();
  // After the joins each addition is visible: 4 * 10000. A plain load and store in add() could
  // lose some.
  EXPECT_EQ(c.value(), 40000u);
}

}  // namespace
}  // namespace metrics
