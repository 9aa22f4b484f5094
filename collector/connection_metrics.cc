/*
 * Turns what happens to TCP and TLS connections into registry figures and entries in the
 * per-exporter table, and reads the registry back as text for the stats line. One shared object
 * looks up its gauge and counters when it is built; later events go straight to them, picked by
 * the numeric value of the cause. Writing and reading meet only through the metric names and cause
 * labels defined at the top.
 */
#include "collector/connection_metrics.h"

#include <array>
#include <cstdint>

#include "collector/exporter_figures.h"

namespace collector {
namespace {

using metrics::Registry;

constexpr const char* kOpen = "flowtap_tcp_connections_open";
constexpr const char* kAccepted = "flowtap_tcp_connections_accepted_total";
constexpr const char* kRefused = "flowtap_tcp_connections_refused_total";
constexpr const char* kEnded = "flowtap_tcp_connections_closed_total";

// Indexed by the value of Refusal, so the order here must follow that enum: a swapped pair would
// count under the wrong label without any error.
constexpr std::array<const char*, kRefusals> kRefusalNames = {"not_allowed", "limit", "certificate",
                                                              "handshake"};
// In the order of StreamEnd's values, for the same reason. "malformed" is also spelled out in
// connection_stats, and the two must stay equal.
constexpr std::array<const char*, kStreamEnds> kEndNames = {"peer", "idle", "malformed", "stop"};

class RegistryStreamCounts final : public StreamCounts {
 public:
  RegistryStreamCounts()
      : open_(Registry::global().gauge(kOpen, "IPFIX connections over TCP or TLS open now.")),
        accepted_(Registry::global().counter(
            kAccepted, "IPFIX connections accepted (allowed and within TcpConnections).")) {
    for (std::size_t i = 0; i < kRefusals; ++i) {
      refused_[i] = &Registry::global().counter(
          kRefused,
          "IPFIX connections refused, by cause: not_allowed (AllowedExporters), limit "
          "(TcpConnections, TcpConnectionsPerExporter, TLS handshakes from one address), "
          "certificate (TLS), handshake (TLS failed or took over 10 s).",
          {{"cause", kRefusalNames[i]}});
    }
    for (std::size_t i = 0; i < kStreamEnds; ++i) {
      ended_[i] = &Registry::global().counter(
          kEnded,
          "IPFIX connections closed, by cause: peer, idle (TcpIdleSeconds), malformed (not an "
          "IPFIX stream), stop.",
          {{"cause", kEndNames[i]}});
    }
  }
  void accepted(const std::string& exporter) override {
    accepted_.add();
    exporter_figures().connection_accepted(exporter);
  }
  void refused(Refusal cause, const std::string& exporter) override {
    refused_[static_cast<std::size_t>(cause)]->add();
    // A sender flowtap does not take from is counted in total only, as its datagrams are.
    if (cause != Refusal::kNotAllowed) exporter_figures().connection_refused(exporter);
  }
  // The exporter's figures learn only whether the stream was malformed; peer, idle and stop look
  // alike there.
  void ended(StreamEnd cause, const std::string& exporter) override {
    ended_[static_cast<std::size_t>(cause)]->add();
    exporter_figures().connection_ended(exporter, cause == StreamEnd::kMalformed);
  }
  // Sets the gauge to the number given, not a step up or down, so the caller passes its current
  // total.
  void open(std::size_t connections) override { open_.set(static_cast<double>(connections)); }

 private:
  metrics::Gauge& open_;
  metrics::Counter& accepted_;
  // Pointers into the registry, not owned; the constructor fills every slot, so the calls above
  // use them unchecked.
  std::array<metrics::Counter*, kRefusals> refused_{};
  std::array<metrics::Counter*, kStreamEnds> ended_{};
};

std::uint64_t whole(double v) { return static_cast<std::uint64_t>(v); }

}  // namespace

// Built on the first call, which is when the global registry gets these series.
StreamCounts& connection_counts() {
  static RegistryStreamCounts counts;
  return counts;
}

std::string connection_stats(const Registry& r) {
  std::string refused;
  for (const char* cause : kRefusalNames) {
    refused += std::string(refused.empty() ? "" : ", ") + cause + " " +
               std::to_string(whole(r.total(kRefused, {{"cause", cause}})));
  }
  return "; TCP connections: " + std::to_string(whole(r.total(kOpen))) + " open, " +
         std::to_string(whole(r.total(kAccepted))) + " accepted; refused: " + refused +
         "; closed as malformed " +
         std::to_string(whole(r.total(kEnded, {{"cause", "malformed"}})));
}

}  // namespace collector
