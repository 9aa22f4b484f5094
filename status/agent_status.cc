/*
 * Builds a snapshot in two stages: the metrics and readiness pages of both programs are fetched
 * together, then the store is read. Each pair of answers becomes a state, with a reason when the
 * program is not up and its samples when it is. A failed fetch or store read is recorded in the
 * snapshot as a state and a detail. An earlier snapshot shortens the work, since what was down in
 * it is copied instead of asked again.
 */
#include "status/agent_status.h"

#include <algorithm>
#include <chrono>

#include "status/http_fetch.h"
#include "store/backlog.h"
#include "store/database.h"
#include "store/rejected_exports.h"

namespace status {
namespace {

std::string url(const Source& s, const char* path) {
  const bool ipv6 = s.host.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(*s.port) + path;
}

// The program's state from the answers of /metrics and /readyz.
ProgramState program_state(const Fetched& metrics, const Fetched& ready, const std::string& name) {
  ProgramState p;
  // Status 0 means that no HTTP answer was completed, so there is no body to judge.
  if (metrics.status == 0) {
    p.state =
        metrics.refused ? ProgramState::State::kNotRunning : ProgramState::State::kUnreachable;
    p.detail = metrics.refused ? "nothing listens on its metrics port" : metrics.error;
    return p;
  }
  auto samples = parse_prometheus_text(metrics.body);
  const std::string prefix = name + "_";
  // Another service may hold the port, so a parsable answer is not enough: at least one sample
  // name must start with the program's own prefix, such as "flowtap_".
  const bool ours =
      samples && std::any_of(samples->all.begin(), samples->all.end(),
                             [&](const Sample& s) { return s.name.rfind(prefix, 0) == 0; });
  if (metrics.status != 200 || !ours) {
    p.state = ProgramState::State::kUnreachable;
    p.detail = "the port answers, but not with " + name + "'s metrics (HTTP " +
               std::to_string(metrics.status) + ")";
    return p;
  }
  p.state = ProgramState::State::kUp;
  p.samples = std::move(*samples);
  // Readiness does not affect the state: a program whose /readyz fails is still up. The reason is
  // the transfer's error when there was no answer, otherwise the body without its trailing
  // newlines.
  p.ready = ready.status == 200;
  if (!p.ready) {
    p.not_ready = ready.status == 0 ? ready.error : ready.body;
    while (!p.not_ready.empty() && p.not_ready.back() == '\n') p.not_ready.pop_back();
  }
  return p;
}

long long count(store::Database& db, const std::string& sql) {
  store::Statement& s = db.cached(sql);
  const long long n = s.step() ? s.column_int64(0) : 0;
  // The statement is cached and outlives this call, so it is reset here; left on its row, it would
  // keep the read open.
  s.reset();
  return n;
}

// The most the store waits for a writer's commit.
constexpr std::chrono::milliseconds kStoreWait{500};

StoreState store_state(const std::string& database,
                       std::chrono::steady_clock::time_point deadline) {
  StoreState st;
  try {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With 200 ms left the wait is 200 ms, with 3 s left it is 500 ms, and once the deadline has
    // passed it is 0, never negative.
    const auto wait = std::clamp(left, std::chrono::milliseconds{0}, kStoreWait);
    // Read-only: flowstat never creates the file nor takes a write lock; it waits a moment for
    // a writer's commit.
    store::Database db(database, static_cast<int>(wait.count()), common::system_clock(),
                       store::OpenMode::kReadOnly);
    // One read transaction: the counts are of one moment, whatever flowtap commits meanwhile.
    db.exec("begin");
    const store::Backlog backlog = store::read_backlog(db);
    st.exports = backlog.exports;
    st.oldest_ts = backlog.oldest_ts;
    // The flows of the exports waiting, as `exports` counts them: not those set aside.
    st.flows = count(db, std::string("select count(*) from netflow_detail d join netflow_master m "
                                     "on d.master_id = m.id where not exists (select 1 from "
                                     "netflow_rejected r where ") +
                             store::rejected_names_master_sql() + ")");
    if (count(db, "select count(*) from sqlite_master where name = 'netflow_rejected'") > 0) {
      st.set_aside = count(db, "select count(*) from netflow_rejected");
    }
    db.exec("commit");
    // Set last, so an exception at an earlier step leaves it false. Counts read before the
    // exception stay filled in, so they mean something only when this is true.
    st.open = true;
  } catch (const std::exception& e) {
    st.detail = e.what();
  }
  return st;
}

}  // namespace

Snapshot take_snapshot(const Source& flowtap, const Source& flowpost, const std::string& database,
                       double seconds, std::chrono::steady_clock::time_point deadline,
                       const Snapshot* earlier) {
  Snapshot snap;
  snap.time =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const struct {
    const Source* source;
    ProgramState* state;
    const ProgramState* before;
  } programs[] = {{&flowtap, &snap.flowtap, earlier ? &earlier->flowtap : nullptr},
                  {&flowpost, &snap.flowpost, earlier ? &earlier->flowpost : nullptr}};
  // Used both to build the URLs and to hand out the answers. The two loops must agree on who was
  // asked, or a program would get the other's answers.
  const auto asked = [](const auto& p) {
    return p.source->port && *p.source->port != 0 &&
           (!p.before || p.before->state == ProgramState::State::kUp);
  };
  std::vector<std::string> urls;
  for (const auto& p : programs) {
    if (!asked(p)) continue;
    urls.push_back(url(*p.source, "/metrics"));
    urls.push_back(url(*p.source, "/readyz"));
  }
  const std::vector<Fetched> answers = fetch_all(urls, seconds);
  // Answers come in the order of the URLs, two for each program asked. If only flowpost was asked,
  // its pair is at 0 and 1.
  std::size_t next = 0;
  for (const auto& p : programs) {
    if (asked(p)) {
      *p.state = program_state(answers[next], answers[next + 1], p.source->name);
      next += 2;
    } else if (p.before && p.source->port && *p.source->port != 0) {
      *p.state = *p.before;  // did not answer a moment ago: not waited for again
    } else {
      // The state keeps its initial kNotConfigured; only the reason is filled in.
      p.state->detail = !p.source->port ? "no metrics port in config.ini"
                                        : "its metrics port is 0 (any free port): set a fixed one";
    }
  }
  snap.store = earlier && !earlier->store.open ? earlier->store : store_state(database, deadline);
  return snap;
}

}  // namespace status
