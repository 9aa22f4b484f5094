/*
 * Finds or creates metric series under one mutex and renders them as Prometheus text. Registration
 * goes through series(), which needs mutex_ already held and returns a slot for its caller to fill
 * with a counter, gauge or callback. Families and series are held by pointer and none is removed,
 * so growing the vectors moves no series. Gauge callbacks run with the lock held and must not call
 * back into the registry; family renderers run after it is released.
 */
#include "metrics/registry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace metrics {
namespace {

// HELP text escapes backslash and line break; label values also the double quote.
std::string escaped(const std::string& text, bool quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"' && quote) {
      out += "\\\"";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  // Prometheus spells these its own way; printf would give "nan" and "inf".
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole numbers print without a fraction, 3.0 as "3"; the 1e15 bound keeps the cast within long
  // long. The rest get 17 significant digits, enough to read back the same double.
  if (v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

}  // namespace

std::string label_value(const std::string& text) { return escaped(text, true); }

Registry& Registry::global() {
  static Registry* registry = new Registry;  // never destroyed: serving threads may outlive main
  return *registry;
}

double Registry::Series::value() const {
  if (counter) return static_cast<double>(counter->value());
  if (gauge) return gauge->value();
  return read ? read() : 0;
}

Registry::Series& Registry::series(const std::string& name, const std::string& help, Kind kind,
                                   const Labels& labels) {
  Family* family = nullptr;
  for (auto& f : families_) {
    if (f->name == name) family = f.get();
  }
  if (family == nullptr) {
    families_.push_back(std::make_unique<Family>(Family{name, help, kind, {}}));
    family = families_.back().get();
  }
  if (family->kind != kind)
    throw std::logic_error("metric " + name + " registered as another kind");
  for (auto& s : family->series) {
    if (s->labels == labels) return *s;
  }
  // Label sets already known were returned above, so only new ones are folded. With 1000 series
  // present, {cause: x} becomes {cause: other}, which is added once as series 1001 and then shared
  // by later sets with the same keys.
  if (family->series.size() >= kMaxSeries) {
    Labels other = labels;
    for (auto& [key, value] : other) value = "other";
    for (auto& s : family->series) {
      if (s->labels == other) return *s;
    }
    family->series.push_back(std::make_unique<Series>(Series{other, nullptr, nullptr, nullptr}));
    return *family->series.back();
  }
  family->series.push_back(std::make_unique<Series>(Series{labels, nullptr, nullptr, nullptr}));
  return *family->series.back();
}

Counter& Registry::counter(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, Kind::kCounter, labels);
  if (!s.counter) s.counter = std::make_unique<Counter>();
  return *s.counter;
}

Gauge& Registry::gauge(const std::string& name, const std::string& help, const Labels& labels) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, Kind::kGauge, labels);
  if (!s.gauge) s.gauge = std::make_unique<Gauge>();
  return *s.gauge;
}

void Registry::gauge_callback(const std::string& name, const std::string& help,
                              const Labels& labels, std::function<double()> read) {
  std::lock_guard lock(mutex_);
  Series& s = series(name, help, Kind::kGauge, labels);
  // value() prefers a stored gauge to the callback, so one left here would hide `read`.
  s.gauge.reset();
  s.read = std::move(read);
}

double Registry::total(const std::string& name, const Labels& having) const {
  std::lock_guard lock(mutex_);
  double sum = 0;
  for (const auto& f : families_) {
    if (f->name != name) continue;
    for (const auto& s : f->series) {
      // An empty `having` matches every series, which gives the total of the whole metric.
      const bool matches = std::all_of(having.begin(), having.end(), [&](const auto& pair) {
        return std::find(s->labels.begin(), s->labels.end(), pair) != s->labels.end();
      });
      if (matches) sum += s->value();
    }
  }
  return sum;
}

void Registry::add_families(std::function<std::string()> render) {
  std::lock_guard lock(mutex_);
  renderers_.push_back(std::move(render));
}

std::string Registry::render() const {
  std::unique_lock lock(mutex_);
  std::string out;
  for (const auto& f : families_) {
    out += "# HELP " + f->name + " " + escaped(f->help, false) + "\n";
    out += "# TYPE " + f->name + (f->kind == Kind::kCounter ? " counter\n" : " gauge\n");
    for (const auto& s : f->series) {
      out += f->name;
      if (!s->labels.empty()) {
        out += '{';
        for (std::size_t i = 0; i < s->labels.size(); ++i) {
          if (i) out += ',';
          out += s->labels[i].first + "=\"" + escaped(s->labels[i].second, true) + '"';
        }
        out += '}';
      }
      out += ' ' + number(s->value()) + '\n';
    }
  }
  // The copy lets the renderers run unlocked, so they may use the registry themselves; one added
  // meanwhile appears at the next rendering.
  const auto renderers = renderers_;
  lock.unlock();
  for (const auto& render : renderers) out += render();
  return out;
}

}  // namespace metrics
