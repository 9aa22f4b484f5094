/*
 * Registers a callback gauge, so readiness is asked afresh whenever the series is read; any
 * non-empty reason gives 0.
 */
#include "metrics/readiness_gauge.h"

#include <utility>

namespace metrics {

void add_readiness_gauge(Registry& registry, const std::string& name, NotReady not_ready) {
  registry.gauge_callback(
      name, "1 while the program is ready (GET /readyz answers 200), else 0.", {},
      [not_ready = std::move(not_ready)] { return not_ready().empty() ? 1.0 : 0.0; });
}

}  // namespace metrics
