// A program's readiness as a gauge beside its other figures, so that Prometheus, which scrapes
// /metrics and not /readyz, can alert on it: 1 while /readyz answers 200, 0 while it does not.
//
//   metrics::add_readiness_gauge(registry, "flowtap_ready", [] { return health.not_ready(); });
#pragma once

#include <string>

#include "metrics/metrics_server.h"
#include "metrics/registry.h"

namespace metrics {

// `not_ready` as for MetricsServer: "" when ready, else why not; called at each rendering.
void add_readiness_gauge(Registry& registry, const std::string& name, NotReady not_ready);

}  // namespace metrics
