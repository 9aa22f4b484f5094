/*
 * Keeps a bounded table of counts per exporter and writes it out as Prometheus text and as log
 * lines. The table is a list in the order the exporters were last heard, with a hash index from
 * address to list node. Only `received` adds an entry or moves one to the front
 * (`connection_accepted` goes through it), so it has to run first for later counts to land under
 * the exporter's own name. Updates for an address without an entry go to `other_` or, for the
 * protocol, nowhere. One mutex guards the list, the index and `other_`.
 */
#include "collector/exporter_figures.h"

#include <algorithm>
#include <cstdio>

#include "decoder/exporter_session.h"
#include "metrics/registry.h"

namespace collector {
namespace {

// Causes that belong to one exporter. The kernel's drops and the input queue's are counted in
// total only (neither says whose datagram it dropped), and refused datagrams are not of an
// exporter that flowtap takes from.
constexpr std::array<DropCause, 6> kExporterCauses = {
    DropCause::kParkedFull, DropCause::kTooOld,    DropCause::kUnsupportedVersion,
    DropCause::kMalformed,  DropCause::kOversized, DropCause::kNoTemplate};

// The enum value is the index, so the names must stay in the order of DropCause. A name missing at
// the end would leave a null pointer, which must not reach the string building in `render` and
// `lines`.
const char* cause_name(DropCause cause) {
  static constexpr std::array<const char*, kDropCauses> kNames = {
      "kernel",    "input_full",  "parked_full", "too_old",    "unsupported_version",
      "malformed", "not_allowed", "oversized",   "no_template"};
  return kNames[static_cast<std::size_t>(cause)];
}

// Seventeen significant digits bring any double back exactly, and %g drops trailing zeros, so a
// count of 5002 prints as "5002" with no decimal point. Counts are exact up to 2^53, beyond which
// the callers' cast to double rounds. The longest result, with sign and exponent, fits in 32
// bytes.
std::string whole(double v) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", v);
  return text;
}

}  // namespace

// Only for an exporter that has used TCP: the others' lines stay as they were.
std::string ExporterFigures::connections_text(const Figures& f) {
  if (f.connections_accepted == 0 && f.connections_refused == 0) return "";
  return "; TCP connections: " + std::to_string(f.connections_open) + " open, " +
         std::to_string(f.connections_accepted) + " accepted, " +
         std::to_string(f.connections_refused) + " refused, " +
         std::to_string(f.connections_malformed) + " closed as malformed";
}

// Folds a pushed-out entry into this one. `templates` is left out because `templates_held` sets it
// afresh from a full snapshot; the last-seen time takes the later of the two, not a sum.
void ExporterFigures::Figures::add(const Figures& o) {
  received += o.received;
  flows += o.flows;
  for (std::size_t i = 0; i < drops.size(); ++i) drops[i] += o.drops[i];
  missing += o.missing;
  counter_samples += o.counter_samples;
  last_seen = std::max(last_seen, o.last_seen);
  connections_open += o.connections_open;
  connections_accepted += o.connections_accepted;
  connections_refused += o.connections_refused;
  connections_malformed += o.connections_malformed;
}

void ExporterFigures::received(const std::string& exporter, std::uint64_t count) {
  const double now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto found = index_.find(exporter); found != index_.end()) {
    // Splicing relinks the node without copying it, so the iterator held in `index_` stays valid.
    order_.splice(order_.begin(), order_, found->second);
  } else {
    // Making room before the insert keeps the table at kMaxExporters: with 256 entries, a new
    // address first folds the last one into `other_`, then takes its place.
    if (order_.size() == kMaxExporters) {
      // The exporter heard least recently makes room; its counts go on under "other".
      Entry& last = order_.back();
      other_.add(last.figures);
      has_other_ = true;
      // Must come before pop_back: `last` refers into the node that pop_back destroys.
      index_.erase(last.exporter);
      order_.pop_back();
    }
    order_.push_front(Entry{exporter, {}});
    index_.emplace(exporter, order_.begin());
  }
  // Both branches leave the exporter at the front.
  Figures& f = order_.front().figures;
  f.received += count;
  f.last_seen = now;
}

// The caller must hold `mutex_` and use the reference only while holding it, since a later
// `received` may destroy the entry. Neither adds nor reorders entries; a miss makes the "other"
// row appear even if the caller then adds zero.
ExporterFigures::Figures& ExporterFigures::of(const std::string& exporter) {
  if (const auto found = index_.find(exporter); found != index_.end()) {
    return found->second->figures;
  }
  has_other_ = true;
  return other_;
}

void ExporterFigures::flows_stored(const std::string& exporter, std::uint64_t flows) {
  std::lock_guard<std::mutex> lock(mutex_);
  of(exporter).flows += flows;
}

// Counts any cause, though the output shows only those in kExporterCauses.
void ExporterFigures::dropped(const std::string& exporter, DropCause cause, std::uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  of(exporter).drops[static_cast<std::size_t>(cause)] += count;
}

void ExporterFigures::sequence(const std::string& exporter, std::int64_t lost_change) {
  // Ignoring negative changes also keeps the total from falling, as a Prometheus counter requires:
  // +5 and then -2 leaves 5.
  if (lost_change <= 0) return;  // late units were counted missing when their gap opened
  std::lock_guard<std::mutex> lock(mutex_);
  of(exporter).missing += lost_change;
}

// Looks in the index directly, because `of` would fall back on `other_` and make its row appear.
// Only the pointer is kept, so the text must outlive the table.
void ExporterFigures::protocol(const std::string& exporter, const char* name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (const auto found = index_.find(exporter); found != index_.end()) {
    found->second->figures.protocol = name;
  }
}

void ExporterFigures::sflow_samples(const std::string& exporter, std::uint64_t counter_samples) {
  // Returning before `of` keeps a zero count from making the "other" row appear.
  if (counter_samples == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  of(exporter).counter_samples += counter_samples;
}

void ExporterFigures::connection_accepted(const std::string& exporter) {
  // Called before the lock is taken, as `received` locks the same non-recursive mutex. A count of
  // 0 creates or refreshes the entry without counting a datagram.
  received(exporter, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  Figures& f = of(exporter);
  ++f.connections_accepted;
  ++f.connections_open;
}

void ExporterFigures::connection_refused(const std::string& exporter) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++of(exporter).connections_refused;
}

void ExporterFigures::connection_ended(const std::string& exporter, bool malformed) {
  std::lock_guard<std::mutex> lock(mutex_);
  Figures& f = of(exporter);
  // An exporter pushed out of the table while connected ends under "other", which took its
  // open count with it.
  --f.connections_open;
  if (malformed) ++f.connections_malformed;
}

void ExporterFigures::templates_held(const std::map<std::string, std::size_t>& held) {
  std::lock_guard<std::mutex> lock(mutex_);
  // `held` is a full snapshot, so all counts restart from zero; an exporter absent from it ends at
  // 0.
  other_.templates = 0;
  for (Entry& e : order_) e.figures.templates = 0;
  for (const auto& [key, count] : held) {
    // An IPFIX exporter's templates are kept per transport session ("192.0.2.7:4739", a TCP
    // connection's "192.0.2.7:50123/tcp1"): its figures are its address's.
    if (const auto found = index_.find(decoder::address_of(key)); found != index_.end()) {
      // Adds, because several keys can share an address: a version 9 key with 2 templates and two
      // IPFIX sessions with 1 each give 4.
      found->second->figures.templates += count;
    } else {
      other_.templates += count;
      has_other_ = true;
    }
  }
}

std::string ExporterFigures::render() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // These pointers lead into `order_` and `other_`, so the lock is held until the text is
  // complete, which also makes every family show the same moment.
  std::vector<std::pair<const std::string*, const Figures*>> rows;
  for (const Entry& e : order_) rows.emplace_back(&e.exporter, &e.figures);
  static const std::string other = kOther;
  if (has_other_) rows.emplace_back(&other, &other_);
  std::string out;
  const auto family = [&](const char* name, const char* type, const char* help, auto value) {
    out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    for (const auto& [exporter, f] : rows) {
      out += std::string(name) + "{exporter=\"" + *exporter + "\"} " + whole(value(*f)) + "\n";
    }
  };
  // The 256 in the help text is written out by hand and has to follow kMaxExporters.
  family("flowtap_exporter_datagrams_received_total", "counter",
         "Datagrams read from each exporter (the 256 heard most recently; \"other\": the rest).",
         [](const Figures& f) { return static_cast<double>(f.received); });
  family("flowtap_exporter_flows_stored_total", "counter", "Flow records stored, by exporter.",
         [](const Figures& f) { return static_cast<double>(f.flows); });
  out +=
      "# HELP flowtap_exporter_datagrams_dropped_total Datagrams dropped, by exporter and cause.\n"
      "# TYPE flowtap_exporter_datagrams_dropped_total counter\n";
  // Written without `family`, which knows only the exporter label; each row gives one sample per
  // cause, zeros included.
  for (const auto& [exporter, f] : rows) {
    for (const DropCause cause : kExporterCauses) {
      out += "flowtap_exporter_datagrams_dropped_total{exporter=\"" + *exporter + "\",cause=\"" +
             cause_name(cause) + "\"} " +
             whole(static_cast<double>(f->drops[static_cast<std::size_t>(cause)])) + "\n";
    }
  }
  family("flowtap_exporter_sequence_missing_total", "counter",
         "Units the exporter's sequence numbers say were sent but not seen.",
         [](const Figures& f) { return static_cast<double>(f.missing); });
  family("flowtap_exporter_sflow_counters_samples_total", "counter",
         "sFlow counter samples from the exporter (checked and counted; they make no flow).",
         [](const Figures& f) { return static_cast<double>(f.counter_samples); });
  family("flowtap_exporter_templates", "gauge", "Templates held for the exporter.",
         [](const Figures& f) { return static_cast<double>(f.templates); });
  out +=
      "# HELP flowtap_exporter_info The protocol of the exporter's datagrams, where their "
      "sequence numbers told it.\n"
      "# TYPE flowtap_exporter_info gauge\n";
  for (const auto& [exporter, f] : rows) {
    if (f->protocol != nullptr) {
      out += "flowtap_exporter_info{exporter=\"" + *exporter + "\",protocol=\"" + f->protocol +
             "\"} 1\n";
    }
  }
  family("flowtap_exporter_tcp_connections_open", "gauge",
         "IPFIX connections over TCP or TLS open now, by exporter.",
         [](const Figures& f) { return static_cast<double>(f.connections_open); });
  family("flowtap_exporter_tcp_connections_accepted_total", "counter",
         "IPFIX connections accepted, by exporter.",
         [](const Figures& f) { return static_cast<double>(f.connections_accepted); });
  family("flowtap_exporter_tcp_connections_refused_total", "counter",
         "IPFIX connections of allowed exporters refused (TcpConnections, TLS), by exporter.",
         [](const Figures& f) { return static_cast<double>(f.connections_refused); });
  family("flowtap_exporter_tcp_connections_malformed_total", "counter",
         "IPFIX connections closed because their stream was not IPFIX, by exporter.",
         [](const Figures& f) { return static_cast<double>(f.connections_malformed); });
  family("flowtap_exporter_last_seen_seconds", "gauge",
         "When the exporter's last datagram was read, in seconds since the epoch.",
         [](const Figures& f) { return f.last_seen; });
  return out;
}

std::vector<std::string> ExporterFigures::lines() const {
  const double now = clock_.now();
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const Entry& e : order_) {
    const Figures& f = e.figures;
    std::string drops;
    for (const DropCause cause : kExporterCauses) {
      drops += std::string(drops.empty() ? "" : ", ") + cause_name(cause) + " " +
               std::to_string(f.drops[static_cast<std::size_t>(cause)]);
    }
    char ago[32];
    // `now` was read before the lock, so another thread may since have stored a later time; the
    // clamp shows that as 0.0.
    std::snprintf(ago, sizeof(ago), "%.1f", std::max(0.0, now - f.last_seen));
    out.push_back("Exporter " + e.exporter + ": " + std::to_string(f.received) +
                  " datagrams received, " + std::to_string(f.flows) + " flows stored; dropped: " +
                  drops + "; missing by sequence numbers " + std::to_string(f.missing) + "; " +
                  std::to_string(f.templates) + " templates; " + std::to_string(f.counter_samples) +
                  " sFlow counter samples; last seen " + ago + " s ago" + connections_text(f));
  }
  if (has_other_) {
    out.push_back("Exporters past the " + std::to_string(kMaxExporters) +
                  " heard most recently: " + std::to_string(other_.received) +
                  " datagrams received, " + std::to_string(other_.flows) + " flows stored");
  }
  return out;
}

ExporterFigures& exporter_figures() {
  // The initialiser runs once even with concurrent first calls, so the families are registered
  // only once. The callback calls this function again and so must not run until the initialisation
  // is over.
  static ExporterFigures& figures = []() -> ExporterFigures& {
    static ExporterFigures table(common::system_clock());
    metrics::Registry::global().add_families([] { return exporter_figures().render(); });
    return table;
  }();
  return figures;
}

}  // namespace collector
