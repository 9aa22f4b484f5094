// Reading the Prometheus text format (version 0.0.4) that flowtap and flowpost serve: one sample
// a line, "name{label="value",...} value", comments and blank lines passed over.
//
//   std::optional<Samples> s = parse_prometheus_text(body);  // nullopt: not that format
//   double stored = s->sum("flowtap_flows_stored_total");
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace status {

using LabelSet = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  LabelSet labels;
  double value = 0;
};

struct Samples {
  std::vector<Sample> all;
  // The sum over the series of `name` whose labels include every pair of `having`; 0 when none.
  double sum(std::string_view name, const LabelSet& having = {}) const;
  bool has(std::string_view name) const;
};

// Every sample of `text`, or nullopt when a line that is not a comment is not a sample (an
// answer of something else on the port).
std::optional<Samples> parse_prometheus_text(std::string_view text);

}  // namespace status
