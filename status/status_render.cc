// The two forms of a snapshot: columns for a terminal, one JSON document for scripts. Both are
// made from the same rows (status_rows), so they never disagree.
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>

#include "common/json_string.h"
#include "status/agent_status.h"

namespace status {
namespace {

using State = ProgramState::State;

// One exporter's figures, as both forms print them. A `last_seen_ago` of -1 means no time is
// known, and an empty rate means there was nothing to compare with, which is not the same as a
// rate of 0.
struct ExporterRow {
  std::string address, protocol;
  double last_seen_ago = -1;
  double datagrams = 0, flows = 0, missing = 0, templates = 0;
  std::optional<double> datagrams_per_s, flows_per_s;
  std::map<std::string, double> drops;  // nonzero causes
  // The missing share of all flows expected: 5 missing and 95 stored give 0.05. With neither there
  // is nothing to divide by, and the loss is 0.
  double loss() const { return missing + flows > 0 ? missing / (missing + flows) : 0; }
};

// Seconds between the two snapshots when `earlier` had the program up, else none.
std::optional<double> span(const Snapshot& now, const Snapshot* earlier,
                           const ProgramState Snapshot::*program) {
  // The pointer to member lets one check serve both programs. A time that did not move forward
  // also gives none, so callers can divide by the result.
  if (earlier == nullptr || (earlier->*program).state != State::kUp ||
      (now.*program).state != State::kUp || now.time <= earlier->time) {
    return std::nullopt;
  }
  return now.time - earlier->time;
}

// flowpost's last failure, from its one series flowpost_last_failure_timestamp_seconds.
struct LastFailure {
  std::string reason;
  double age = 0;  // seconds before the snapshot
};
// Takes the first series of that name. The age is held at 0 or more, in case the program's clock
// is ahead of the snapshot's time.
std::optional<LastFailure> last_failure(const Snapshot& now) {
  for (const Sample& x : now.flowpost.samples.all) {
    if (x.name != "flowpost_last_failure_timestamp_seconds") continue;
    const auto reason = x.labels.find("reason");
    return LastFailure{reason == x.labels.end() ? "" : reason->second,
                       std::max(0.0, now.time - x.value)};
  }
  return std::nullopt;
}

// Builds the rows in two passes: first the addresses, then the figures of each, summed from the
// series carrying that address.
std::vector<ExporterRow> exporter_rows(const Snapshot& now, const Snapshot* earlier) {
  const Samples& s = now.flowtap.samples;
  const auto dt = span(now, earlier, &Snapshot::flowtap);
  // A set, so each address gives one row and the rows keep the same order from one redraw to the
  // next.
  std::set<std::string> addresses;
  // Only an exporter with a series of received datagrams gets a row; an address seen in other
  // series alone is left out.
  for (const Sample& x : s.all) {
    if (x.name == "flowtap_exporter_datagrams_received_total")
      addresses.insert(x.labels.at("exporter"));
  }
  std::vector<ExporterRow> rows;
  for (const std::string& a : addresses) {
    ExporterRow r;
    r.address = a;
    const LabelSet of{{"exporter", a}};
    r.datagrams = s.sum("flowtap_exporter_datagrams_received_total", of);
    r.flows = s.sum("flowtap_exporter_flows_stored_total", of);
    r.missing = s.sum("flowtap_exporter_sequence_missing_total", of);
    r.templates = s.sum("flowtap_exporter_templates", of);
    // sum gives 0 for an absent series too, so 0 leaves `last_seen_ago` at -1 rather than showing
    // an age counted from 1970.
    if (const double seen = s.sum("flowtap_exporter_last_seen_seconds", of); seen > 0) {
      r.last_seen_ago = std::max(0.0, now.time - seen);
    }
    for (const Sample& x : s.all) {
      const auto e = x.labels.find("exporter");
      if (e == x.labels.end() || e->second != a) continue;
      if (x.name == "flowtap_exporter_datagrams_dropped_total" && x.value > 0) {
        // Added rather than assigned, so series that differ only in other labels share one entry
        // for their cause.
        r.drops[x.labels.count("cause") ? x.labels.at("cause") : "?"] += x.value;
      }
      if (x.name == "flowtap_exporter_info" && x.labels.count("protocol")) {
        r.protocol = x.labels.at("protocol");
      }
    }
    // A counter that went down, as after a restart of the program, gives a rate of 0 and not a
    // negative one. An exporter absent from the earlier snapshot counts from 0. With 1200
    // datagrams now, 1000 before and 10 s between, the rate is 20.
    if (dt) {
      const Samples& b = earlier->flowtap.samples;
      r.datagrams_per_s =
          std::max(0.0, r.datagrams - b.sum("flowtap_exporter_datagrams_received_total", of)) / *dt;
      r.flows_per_s =
          std::max(0.0, r.flows - b.sum("flowtap_exporter_flows_stored_total", of)) / *dt;
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// A number too long for the buffer is cut at 63 characters, since snprintf stays within the size
// it is given.
std::string fixed(double v, int decimals = 1) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  return b;
}

std::string whole(double v) { return fixed(v, 0); }

// The state as a phrase for people, with the reason joined on. The JSON form uses state_word and
// gives the reasons as keys of their own.
std::string state_text(const ProgramState& p) {
  switch (p.state) {
    case State::kUp:
      return p.ready ? "up, ready" : "up, NOT READY: " + p.not_ready;
    case State::kNotRunning:
      return "not running (" + p.detail + ")";
    case State::kUnreachable:
      return "UNREACHABLE: " + p.detail;
    case State::kNotConfigured:
      return "not watched: " + p.detail;
  }
  return "";
}

// These words are values in the JSON document, so scripts may compare against them.
const char* state_word(State s) {
  switch (s) {
    case State::kUp:
      return "up";
    case State::kNotRunning:
      return "not running";
    case State::kUnreachable:
      return "unreachable";
    case State::kNotConfigured:
      return "not configured";
  }
  return "";
}

// Gives "kernel 3, malformed 4", in order of cause, or a dash when there are none.
std::string drops_text(const std::map<std::string, double>& drops) {
  std::string t;
  for (const auto& [cause, n] : drops) t += (t.empty() ? "" : ", ") + cause + " " + whole(n);
  return t.empty() ? "-" : t;
}

// Causes at zero are kept: the JSON form prints them, while render_text filters them out itself.
std::map<std::string, double> by_label(const Samples& s, const std::string& name,
                                       const std::string& label) {
  std::map<std::string, double> out;
  for (const Sample& x : s.all) {
    if (x.name == name && x.labels.count(label)) out[x.labels.at(label)] += x.value;
  }
  return out;
}

// Text wider than its column is not cut but pushes the rest of the line right; the added space
// keeps neighbours apart even then.
std::string pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s + " ";
}

std::string clock_text(double t) {
  const std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char b[32];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return b;
}

// Either empty or a phrase ending in "; ", so the caller can put the totals straight after it.
std::string flowpost_rate(const Snapshot& now, const Snapshot* earlier) {
  const auto dt = span(now, earlier, &Snapshot::flowpost);
  if (!dt) return "";
  const LabelSet ok{{"status", "accepted"}};
  const double d = now.flowpost.samples.sum("flowpost_exports_total", ok) -
                   earlier->flowpost.samples.sum("flowpost_exports_total", ok);
  return fixed(std::max(0.0, d) / *dt) + " exports/s accepted; ";
}

}  // namespace

// A program that is not up gets its state line alone, because sums over absent samples would read
// as real zeros. The store's line does not depend on either program.
std::string render_text(const Snapshot& now, const Snapshot* earlier) {
  std::string t = "flowstat " + clock_text(now.time);
  // The span is rounded for display only: 1.2 s shows as 1 s, while the rates are divided by the
  // exact value.
  if (const auto dt = span(now, earlier, &Snapshot::flowtap)) {
    t += ", rates over the last " + whole(*dt) + " s";
  }
  t += "\n\nflowtap   " + state_text(now.flowtap) + "\n";
  if (now.flowtap.state == State::kUp) {
    const Samples& s = now.flowtap.samples;
    t += "          " + whole(s.sum("flowtap_datagrams_received_total")) + " datagrams received, " +
         whole(s.sum("flowtap_flows_stored_total")) + " flows stored; parked " +
         whole(s.sum("flowtap_datagrams_parked")) + "; queued: input " +
         whole(s.sum("flowtap_queue_depth", {{"queue", "input"}})) + ", output " +
         whole(s.sum("flowtap_queue_depth", {{"queue", "output"}})) + "\n";
    std::map<std::string, double> drops;
    for (const auto& [cause, n] : by_label(s, "flowtap_datagrams_dropped_total", "cause")) {
      if (n > 0) drops[cause] = n;
    }
    t += "          drops: " + drops_text(drops) + "\n\n";
    // The widths in the heading and in the rows below must be changed together, or the columns no
    // longer line up.
    const auto rows = exporter_rows(now, earlier);
    t += pad("EXPORTER", 24) + pad("PROTOCOL", 11) + pad("LAST SEEN", 10) + pad("DGRAMS/S", 9) +
         pad("FLOWS/S", 9) + pad("MISSING", 9) + pad("LOSS", 7) + pad("TEMPLATES", 10) + "DROPS\n";
    for (const ExporterRow& r : rows) {
      t += pad(r.address, 24) + pad(r.protocol.empty() ? "-" : r.protocol, 11) +
           pad(r.last_seen_ago < 0 ? "-" : whole(r.last_seen_ago) + " s", 10) +
           pad(r.datagrams_per_s ? fixed(*r.datagrams_per_s) : "-", 9) +
           pad(r.flows_per_s ? fixed(*r.flows_per_s) : "-", 9) + pad(whole(r.missing), 9) +
           pad(fixed(100 * r.loss(), 2) + "%", 7) + pad(whole(r.templates), 10) +
           drops_text(r.drops) + "\n";
    }
    if (rows.empty()) t += "(no exporter heard since flowtap started)\n";
  }
  t += "\nstore     ";
  if (now.store.open) {
    t += std::to_string(now.store.exports) + " exports (" + std::to_string(now.store.flows) +
         " flows) waiting" +
         (now.store.oldest_ts > 0
              ? ", the oldest " + whole(std::max(0.0, now.time - now.store.oldest_ts)) + " s old"
              : "") +
         "; " + std::to_string(now.store.set_aside) + " set aside\n";
  } else {
    t += "cannot be read: " + now.store.detail + "\n";
  }
  t += "\nflowpost  " + state_text(now.flowpost) + "\n";
  if (now.flowpost.state == State::kUp) {
    const Samples& s = now.flowpost.samples;
    t += "          " + flowpost_rate(now, earlier) +
         whole(s.sum("flowpost_exports_total", {{"status", "accepted"}})) + " accepted, " +
         whole(s.sum("flowpost_exports_total", {{"status", "rejected"}})) + " rejected, " +
         whole(s.sum("flowpost_exports_total", {{"status", "failed"}})) + " failed; in flight " +
         whole(s.sum("flowpost_requests_in_flight")) + " of a limit of " +
         whole(s.sum("flowpost_concurrency_limit")) + "\n";
    if (const auto last = last_failure(now)) {
      t += "          last failure " + whole(last->age) + " s ago: " + last->reason + "\n";
    }
  }
  return t;
}

// The document is put together as text, so the order of the calls is its structure. `program`
// leaves its object open for the figures that follow, and the matching brace is written by hand
// further down.
std::string render_json(const Snapshot& now, const Snapshot* earlier) {
  std::string j = "{\"time\": " + fixed(now.time, 3);
  // `str` and `num` write a comma first, so they can only be used once the current object has a
  // member; that is why each object's first key is written out directly.
  const auto str = [&](const std::string& key, const std::string& value) {
    j += ", ";
    json::append_string(j, key);
    j += ": ";
    json::append_string(j, value);
  };
  const auto num = [&](const std::string& key, double value) {
    j += ", ";
    json::append_string(j, key);
    // JSON has no NaN or infinity, so these become null.
    j += ": " + (std::isfinite(value) ? fixed(value, 3) : std::string("null"));
  };
  const auto program = [&](const char* name, const ProgramState& p) {
    j += ", ";
    json::append_string(j, name);
    j += ": {\"state\": ";
    json::append_string(j, state_word(p.state));
    str("detail", p.detail);
    j += std::string(", \"ready\": ") + (p.ready ? "true" : "false");
    str("not_ready", p.not_ready);
  };
  // This key is left out when flowtap has no usable earlier snapshot.
  if (const auto dt = span(now, earlier, &Snapshot::flowtap)) num("rate_seconds", *dt);
  program("flowtap", now.flowtap);
  const Samples& ft = now.flowtap.samples;
  // sum gives 0 for an absent series, so these keys are written whatever the program's state.
  num("datagrams_received", ft.sum("flowtap_datagrams_received_total"));
  num("flows_stored", ft.sum("flowtap_flows_stored_total"));
  num("parked", ft.sum("flowtap_datagrams_parked"));
  j += ", \"drops\": {";
  bool first = true;
  for (const auto& [cause, n] : by_label(ft, "flowtap_datagrams_dropped_total", "cause")) {
    if (!first) j += ", ";
    first = false;
    json::append_string(j, cause);
    j += ": " + whole(n);
  }
  j += "}, \"exporters\": [";
  first = true;
  for (const ExporterRow& r : exporter_rows(now, earlier)) {
    j += first ? "{" : ", {";
    first = false;
    j += "\"address\": ";
    json::append_string(j, r.address);
    str("protocol", r.protocol);
    // Comes out as -1.000 when no time is known, where the text form shows a dash.
    num("last_seen_seconds_ago", r.last_seen_ago);
    num("datagrams", r.datagrams);
    num("flows", r.flows);
    // An unknown rate has no key at all, so a script can tell it from a rate of 0.
    if (r.datagrams_per_s) num("datagrams_per_second", *r.datagrams_per_s);
    if (r.flows_per_s) num("flows_per_second", *r.flows_per_s);
    num("missing", r.missing);
    num("loss_percent", 100 * r.loss());
    num("templates", r.templates);
    j += ", \"drops\": {";
    bool f = true;
    for (const auto& [cause, n] : r.drops) {
      if (!f) j += ", ";
      f = false;
      json::append_string(j, cause);
      j += ": " + whole(n);
    }
    j += "}}";
  }
  // Closes the list of exporters and then flowtap's object before the store's is opened.
  j += "]}, \"store\": {\"state\": ";
  json::append_string(j, now.store.open ? "open" : "unreadable");
  str("detail", now.store.detail);
  num("exports", static_cast<double>(now.store.exports));
  num("flows", static_cast<double>(now.store.flows));
  num("set_aside", static_cast<double>(now.store.set_aside));
  num("oldest_age_seconds",
      now.store.oldest_ts > 0 ? std::max(0.0, now.time - now.store.oldest_ts) : 0);
  j += "}";
  program("flowpost", now.flowpost);
  const Samples& fp = now.flowpost.samples;
  for (const char* outcome : {"accepted", "rejected", "failed"}) {
    num(outcome, fp.sum("flowpost_exports_total", {{"status", outcome}}));
  }
  // flowpost's own span, since it may have been up in both snapshots when flowtap was not.
  if (const auto dt = span(now, earlier, &Snapshot::flowpost)) {
    const LabelSet ok{{"status", "accepted"}};
    num("accepted_per_second",
        std::max(0.0, fp.sum("flowpost_exports_total", ok) -
                          earlier->flowpost.samples.sum("flowpost_exports_total", ok)) /
            *dt);
  }
  num("in_flight", fp.sum("flowpost_requests_in_flight"));
  num("limit", fp.sum("flowpost_concurrency_limit"));
  num("backlog", fp.sum("flowpost_backlog_exports"));
  if (const auto last = last_failure(now)) {
    j += ", \"last_failure\": {\"reason\": ";
    json::append_string(j, last->reason);
    num("age_seconds", last->age);
    j += "}";
  } else {
    j += ", \"last_failure\": null";
  }
  // Closes flowpost's object and the document. The single newline keeps each document on one line
  // for --watch.
  j += "}}\n";
  return j;
}

}  // namespace status
