// flowtap's figures per exporter: datagrams received, flows stored, drops by cause, units that
// the sequence numbers say never came, templates held and when it was last heard, for the
// kMaxExporters most recently heard. An exporter that falls out of the table (a flood of made-up
// addresses pushes it out) has its counts added to exporter="other", so the scrape stays small
// and the sums stay whole. Served at /metrics beside the totals, and written as a line per
// exporter at --debug.
//
//   exporter_figures().received("192.0.2.7", 64);
//   exporter_figures().dropped("192.0.2.7", DropCause::kMalformed);
//   std::string text = exporter_figures().render();
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "collector/collector_metrics.h"
#include "common/clock.h"

namespace collector {

class ExporterFigures {
 public:
  static constexpr std::size_t kMaxExporters = 256;
  static constexpr const char* kOther = "other";

  // `clock` (for the last-seen time) must outlive the table.
  explicit ExporterFigures(const common::Clock& clock) : clock_(clock) {}

  // `count` datagrams read from `exporter` (brings it to the front of the table).
  void received(const std::string& exporter, std::uint64_t count = 1);
  // The counts below go to exporter="other" when `exporter` is not in the table.
  void flows_stored(const std::string& exporter, std::uint64_t flows);
  void dropped(const std::string& exporter, DropCause cause, std::uint64_t count = 1);
  // What the sequence numbers said: units sent but not seen (positive), or come late (negative).
  void sequence(const std::string& exporter, std::int64_t lost_change);
  // The protocol of the exporter's last datagram with a sequence number ("NetFlow v5",
  // "NetFlow v9", "IPFIX", "sFlow"; a static text), for an exporter in the table.
  void protocol(const std::string& exporter, const char* name);
  // The templates held now by each key of the template store (a version 9 exporter's address,
  // an IPFIX transport session), summed per exporter address; those not named hold none.
  void templates_held(const std::map<std::string, std::size_t>& held);
  // sFlow counter samples the exporter sent (checked and counted; they make no flow).
  void sflow_samples(const std::string& exporter, std::uint64_t counter_samples);
  // IPFIX connections over TCP or TLS: one accepted (brings the exporter to the front of the
  // table), one refused after the allow-list let it in (the limit, its TLS handshake), one
  // ended (`malformed`: closed because its stream was not IPFIX).
  void connection_accepted(const std::string& exporter);
  void connection_refused(const std::string& exporter);
  void connection_ended(const std::string& exporter, bool malformed);

  // The per-exporter families in Prometheus text.
  std::string render() const;
  // A line per exporter, most recently heard first: "Exporter 192.0.2.7: ...".
  std::vector<std::string> lines() const;

 private:
  struct Figures {
    std::uint64_t received = 0;
    std::uint64_t flows = 0;
    std::array<std::uint64_t, kDropCauses> drops{};
    std::int64_t missing = 0;
    std::size_t templates = 0;
    std::uint64_t counter_samples = 0;  // sFlow
    double last_seen = 0;
    const char* protocol = nullptr;  // not added to other's: "other" speaks many
    std::int64_t connections_open = 0;
    std::uint64_t connections_accepted = 0;
    std::uint64_t connections_refused = 0;
    std::uint64_t connections_malformed = 0;
    void add(const Figures& other);
  };
  struct Entry {
    std::string exporter;
    Figures figures;
  };
  using Order = std::list<Entry>;  // most recently heard first

  Figures& of(const std::string& exporter);  // the exporter's figures, or other's
  static std::string connections_text(const Figures& f);

  const common::Clock& clock_;
  mutable std::mutex mutex_;
  Order order_;
  std::unordered_map<std::string, Order::iterator> index_;
  Figures other_;
  bool has_other_ = false;
};

// The process's table, on the system clock; its families are rendered with the global registry's.
ExporterFigures& exporter_figures();

}  // namespace collector
