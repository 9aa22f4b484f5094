// Plain GETs of several URLs at once on loopback, all ended by one deadline: what flowstat asks
// the programs' metrics ports, so that a port that answers slowly or never holds nothing up for
// longer than the deadline.
//
//   auto answers = fetch_all({"http://127.0.0.1:9155/metrics", ...}, 2.0);
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace status {

struct Fetched {
  long status = 0;       // the HTTP status; 0 when there was no answer
  std::string body;      // at most the byte limit
  std::string error;     // why there was no answer
  bool refused = false;  // nothing listens on the port: the program is not running
};

// One result per URL, in order, within about `seconds`. Bodies beyond `max_bytes` are cut off
// and count as no answer. No proxy is used, whatever the environment says.
std::vector<Fetched> fetch_all(const std::vector<std::string>& urls, double seconds,
                               std::size_t max_bytes = std::size_t{8} << 20);

}  // namespace status
