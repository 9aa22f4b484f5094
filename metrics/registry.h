// Counters and gauges that a program keeps about itself, and their Prometheus text form. The
// figures are counted whether or not anyone serves them; metrics::MetricsServer serves them.
//
//   metrics::Registry& r = metrics::Registry::global();
//   metrics::Counter& stored = r.counter("flowtap_flows_stored_total", "Flow records stored.");
//   stored.add(24);                                        // lock-free, from any thread
//   r.counter("flowtap_drops_total", "...", {{"cause", "input_full"}}).add();
//   r.gauge_callback("flowtap_queue_depth", "...", {{"queue", "input"}}, [&] { return n(); });
//   std::string text = r.render();
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// `text` as a label value between double quotes: backslash, line break and quote escaped.
std::string label_value(const std::string& text);

class Counter {
 public:
  void add(std::uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class Gauge {
 public:
  void set(double v) { value_.store(v, std::memory_order_relaxed); }
  double value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> value_{0};
};

class Registry {
 public:
  // Series per metric name: labels that come from outside (an exporter's address) must not grow
  // the registry without end. Past this, new label sets share one series whose label values are
  // all "other".
  static constexpr std::size_t kMaxSeries = 1000;

  // The process's registry, which both programs serve.
  static Registry& global();

  // The series of `name` with `labels`, created at zero on first use; later calls with the same
  // name and labels return the same object, which lives as long as the registry. `help` is taken
  // from the first call. Throws std::logic_error when `name` is already a metric of another kind.
  Counter& counter(const std::string& name, const std::string& help, const Labels& labels = {});
  Gauge& gauge(const std::string& name, const std::string& help, const Labels& labels = {});
  // A gauge whose value `read` gives when the registry is rendered; `read` must be safe to call
  // from any thread for as long as the registry lives. A second call for the same series
  // replaces the function.
  void gauge_callback(const std::string& name, const std::string& help, const Labels& labels,
                      std::function<double()> read);

  // Families whose series come and go (a table of the latest exporters), rendered by `render`,
  // in Prometheus text, after the registry's own. `render` must be safe to call from any thread
  // for as long as the registry lives; it is called without the registry's lock held.
  void add_families(std::function<std::string()> render);

  // Sum over the series of `name` whose labels include every pair of `having` (0 when there is
  // none): what the stats lines report.
  double total(const std::string& name, const Labels& having = {}) const;

  // Every metric in the Prometheus text format (version 0.0.4), in the order of first use.
  std::string render() const;

 private:
  enum class Kind { kCounter, kGauge };
  struct Series {
    Labels labels;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Gauge> gauge;
    std::function<double()> read;
    double value() const;
  };
  struct Family {
    std::string name;
    std::string help;
    Kind kind;
    std::vector<std::unique_ptr<Series>> series;
  };

  Series& series(const std::string& name, const std::string& help, Kind kind, const Labels& labels);

  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Family>> families_;
  std::vector<std::function<std::string()>> renderers_;  // guarded by mutex_
};

}  // namespace metrics
