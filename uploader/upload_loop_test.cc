#include "uploader/upload_loop.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "metrics/registry.h"
#include "store/rejected_exports.h"
#include "store/schema.h"
#include "tests/support/console_lines.h"
#include "tests/support/fake_clock.h"
#include "tests/support/json.h"
#include "tests/support/store_export.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "uploader/concurrency_limit.h"
#include "uploader/last_failure.h"
#include "uploader/uploader_health.h"

namespace uploader {
namespace {

using namespace std::string_literals;

std::string gunzip(const std::string& data) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  std::string out(data.size() * 50 + 1024, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

std::string header(const transport::HttpRequest& request, const std::string& name) {
  for (const auto& line : request.headers) {
    if (line.rfind(name + ": ", 0) == 0) return line.substr(name.size() + 2);
  }
  return "";
}

// The id of the export a request posts: the first value of its "master" member.
std::int64_t export_id_of(const transport::HttpRequest& request) {
  const std::string body =
      header(request, "Content-Encoding") == "gzip" ? gunzip(request.body) : request.body;
  const std::size_t at = body.find("\"master\": [");
  return at == std::string::npos ? -1 : std::stoll(body.substr(at + 11, 20));
}

// A client whose requests finish one per `wait`, in the order they started or, with `reverse`,
// newest first. Each request takes the next answer: a status, or -1 for no response. Answers wait
// until `answer_from` requests are in flight, or until 100 waits of a millisecond passed without
// a new request: the exports come from the reader's thread, which gets that time to hand out the
// next one, as the network's round trip gives it in earnest. Requests are kept by tag and answered
// each, whatever the tags of the others; with `answers_abandoned`, requests abandoned are answered
// all the same, as if their answers had been on their way.
class FakeHttp : public transport::HttpClient {
 public:
  struct Answer {
    long status;
    double retry_after = -1;
  };
  std::deque<Answer> answers;
  bool reverse = false;
  std::vector<transport::HttpRequest> requests;
  std::vector<std::uint64_t> tags;
  std::vector<std::int64_t> ids;  // the export each request posts
  std::size_t most_in_flight = 0;
  std::size_t abandoned = 0;
  std::function<void()> on_start, on_result;
  std::size_t answer_from = 1;
  bool answers_abandoned = false;
  std::map<std::int64_t, long> status_of;  // answers for these exports, whatever `answers` say

  void start(std::uint64_t tag, transport::HttpRequest request) override {
    idle_waits_ = 0;
    requests.push_back(request);
    tags.push_back(tag);
    ids.push_back(export_id_of(request));
    Answer answer = answers.empty() ? Answer{200} : answers.front();
    if (answers.size() > 1) answers.pop_front();
    if (const auto it = status_of.find(ids.back()); it != status_of.end()) answer = {it->second};
    flights_.push_back({tag, answer});
    most_in_flight = std::max(most_in_flight, flights_.size());
    if (on_start) on_start();
  }
  std::vector<transport::HttpResult> wait(double) override {
    if (flights_.empty()) return {};
    if (flights_.size() < answer_from && idle_waits_ < 100) {
      ++idle_waits_;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return {};
    }
    idle_waits_ = 0;
    auto it = reverse ? flights_.end() - 1 : flights_.begin();
    transport::HttpResult r{it->first, it->second.status < 0 ? 0 : it->second.status, "",
                            it->second.retry_after, ""};
    if (r.failed()) r.error = "POST failed: Connection refused";
    flights_.erase(it);
    if (on_result) on_result();
    return {r};
  }
  std::size_t in_flight() const override { return flights_.size(); }
  void abandon() override {
    abandoned += flights_.size();
    if (!answers_abandoned) flights_.clear();
  }
  void wake() override {}
  std::string body(std::size_t i) const { return requests.at(i).body; }

 private:
  std::deque<std::pair<std::uint64_t, Answer>> flights_;
  int idle_waits_ = 0;
};

// Stands still and keeps each wait it is asked for instead of waiting.
class FakeClock : public test_support::FakeClock {
 public:
  mutable std::vector<double> waits;
  std::function<void()> on_sleep;
  double now() const override { return 0; }
  void sleep(double seconds) const override {
    waits.push_back(seconds);
    if (on_sleep) on_sleep();
  }
};

class UploadLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "db");
    conn_ = store::DbHelper::create_connection(db_file());
    store::DbHelper::create_db_schema(conn_.get());
    settings_.organization_id = "42";
    settings_.end_point = "https://127.0.0.1/x";
    settings_.auth_token = "T0KEN-value";
  }

  std::string db_file() const { return (dir_.path() / "db" / "pythonsqlite.db").string(); }

  void store_export(int flows, const std::string& org = "42", double ts = 1700000000.5) {
    decoder::ExportPacket p;
    for (int i = 0; i < flows; ++i) {
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(100 + i));
      r.set("IPV4_SRC_ADDR", "192.0.2.1"s);
      p.flows.push_back(r);
    }
    test_support::store_export(conn_.get(), ts, {"192.0.2.7", 2055}, p, org);
  }

  std::int64_t count(const std::string& table) {
    auto& s = conn_->cached("select count(*) from " + table);
    s.step();
    const auto n = s.column_int64(0);
    s.reset();
    return n;
  }

  std::vector<std::int64_t> ids() {
    std::vector<std::int64_t> out;
    auto& s = conn_->cached("select id from netflow_master order by id");
    while (s.step()) out.push_back(s.column_int64(0));
    s.reset();
    return out;
  }

  Uploader& uploader() {
    if (!uploader_)
      uploader_ =
          std::make_unique<Uploader>(settings_, options_, db_file(), http_, clock_, failures_);
    return *uploader_;
  }
  // As after a restart of the program.
  void restart() { uploader_.reset(); }

  // Runs one pass and returns what it wrote on standard output.
  std::string pass() {
    test_support::ConsoleLines lines;
    uploader().run_pass();
    return lines.take_out();
  }

  test_support::TempDir dir_;
  store::Connection conn_;
  settings::Settings settings_;
  UploadOptions options_;
  FakeHttp http_;
  FakeClock clock_;
  std::vector<std::string> error_lines_;
  std::function<void(const std::string&)> on_error_line_;  // called as each line is written
  FailureReport failures_{clock_, [this](const std::string& line) {
                            error_lines_.push_back(line);
                            if (on_error_line_) on_error_line_(line);
                          }};
  std::unique_ptr<Uploader> uploader_;
};

TEST_F(UploadLoop, AcceptedRecordsAreDeletedAndShownWithoutTheToken) {
  for (const long status : {200L, 201L, 204L}) {
    SCOPED_TRACE(status);
    store_export(2);
    http_.answers = {{status}};
    const std::string out = pass();
    EXPECT_EQ(count("netflow_master"), 0);
    EXPECT_EQ(count("netflow_detail"), 0);
    const auto body = test_support::parse_json(http_.requests.back().body);
    EXPECT_EQ(body["auth_token"].text, "T0KEN-value");
    EXPECT_EQ(body["organization_id"].type, test_support::Json::Type::kString);
    EXPECT_EQ(body["organization_id"].text, "42");
    EXPECT_EQ(body["master"][1].type, test_support::Json::Type::kNumber);
    ASSERT_EQ(body["detail"].items.size(), 2u);
    EXPECT_EQ(body["detail"][0].items.size(), 120u);
    EXPECT_EQ(body["detail"][1][3].text, "101");  // IN_BYTES as text
    EXPECT_EQ(header(http_.requests.back(), "Content-Encoding"), "");
    std::string expected_line = http_.requests.back().body;
    expected_line.replace(expected_line.find("T0KEN-value"), 11, "********");
    EXPECT_EQ(out, "Response status: " + std::to_string(status) + "\ngoint to be deleted\n" +
                       expected_line + "\n");
    EXPECT_TRUE(clock_.waits.empty());
  }
  EXPECT_TRUE(error_lines_.empty());
}

// Each rejected export waits before its next try, 1 s doubling; a pass that posts nothing
// pauses a second, on a clock that moves only by those pauses.
TEST_F(UploadLoop, ARejectedExportWaitsLongerAfterEachRejection) {
  clock_.on_sleep = [&] { clock_.advance(clock_.waits.back()); };
  store_export(1);
  std::vector<double> posted_at;
  http_.on_start = [&] {
    posted_at.push_back(
        std::chrono::duration<double>(clock_.steady_now().time_since_epoch()).count());
  };
  std::string first;
  for (const long status : {400L, 404L, 500L, 301L, 502L}) {
    http_.answers = {{status}};
    const std::size_t before = http_.requests.size();
    for (int i = 0; i < 20 && http_.requests.size() == before; ++i) {
      const std::string out = pass();
      if (first.empty()) first = out;
    }
  }
  EXPECT_EQ(first.rfind("Response status: 400\n{\"master\": [1, 42,", 0), 0u) << first;
  EXPECT_EQ(first.find("T0KEN"), std::string::npos);
  ASSERT_EQ(posted_at.size(), 5u);
  std::vector<double> gaps;
  for (std::size_t i = 1; i < posted_at.size(); ++i)
    gaps.push_back(posted_at[i] - posted_at[i - 1]);
  EXPECT_EQ(gaps, (std::vector<double>{1, 2, 4, 8}));
  EXPECT_EQ(count("netflow_master"), 1);
  EXPECT_EQ(count("netflow_rejected"), 0);  // nothing else was accepted meanwhile
  ASSERT_FALSE(error_lines_.empty());
  EXPECT_EQ(error_lines_[0], "flowpost: export 1 not accepted: status 400");
  // 429 and 503 speak of the endpoint, not of the export: no wait of its own.
  clock_.advance(16);
  http_.answers = {{429}, {503}, {200}};
  pass();
  pass();
  pass();
  ASSERT_EQ(posted_at.size(), 8u);
  EXPECT_EQ(posted_at[6], posted_at[5]);
  EXPECT_EQ(posted_at[7], posted_at[5]);
  EXPECT_EQ(count("netflow_master"), 0);
}

// An export rejected again and again while others are accepted waits longer each time, is set
// aside after MaxRejections (one line, a counter), stays whole in the store and is read no more;
// deleting its row in netflow_rejected sends it again.
TEST_F(UploadLoop, APoisonedExportIsSetAsideWhileTheOthersAreDelivered) {
  clock_.on_sleep = [&] { clock_.advance(clock_.waits.back()); };
  options_.max_rejections = 3;
  store_export(3);
  http_.status_of = {{1, 400}};
  int poisoned_posts = 0;
  http_.on_start = [&] { poisoned_posts += http_.ids.back() == 1; };
  const double set_aside_before =
      metrics::Registry::global().total("flowpost_exports_set_aside_total");
  int passes = 0;
  std::string err_lines;
  while (count("netflow_rejected") == 0 && passes < 100) {
    store_export(1);  // others keep coming, and are accepted
    test_support::ConsoleLines lines;
    uploader().run_pass();
    err_lines += lines.take_err();
    clock_.advance(1);
    ++passes;
  }
  ASSERT_EQ(count("netflow_rejected"), 1) << passes;
  // The first rejection came before any acceptance, and does not count.
  EXPECT_EQ(poisoned_posts, 4);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{1}));  // every other export delivered
  EXPECT_EQ(count("netflow_detail"), 3);             // the export is kept whole
  auto& row = conn_->cached("select export_id, status, rejected_at from netflow_rejected");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.column_int64(0), 1);
  EXPECT_EQ(row.column_int64(1), 400);
  EXPECT_DOUBLE_EQ(row.column_double(2), clock_.now());
  row.reset();
  EXPECT_EQ(metrics::Registry::global().total("flowpost_exports_set_aside_total"),
            set_aside_before + 1);
  std::string set_aside_lines;
  std::istringstream err(err_lines);
  for (std::string line; std::getline(err, line);) {
    if (line.find("set aside") != std::string::npos) set_aside_lines += line + "\n";
  }
  EXPECT_EQ(set_aside_lines,
            "flowpost: export 1 set aside after 3 rejections (last status 400): it stays in the "
            "store, listed in netflow_rejected, and is not posted again until its row there is "
            "deleted\n");
  for (int i = 0; i < 3; ++i) {
    clock_.advance(1000);
    uploader().run_pass();
  }
  EXPECT_EQ(poisoned_posts, 4);
  // Not waiting to be sent: not in the backlog.
  EXPECT_EQ(metrics::Registry::global().total("flowpost_backlog_exports"), 0);
  EXPECT_EQ(metrics::Registry::global().total("flowpost_rejected_exports"), 1);
  // Sent again once its row is deleted.
  conn_->exec("delete from netflow_rejected");
  http_.status_of.clear();
  uploader().run_pass();
  EXPECT_EQ(poisoned_posts, 5);
  EXPECT_TRUE(ids().empty());
}

// An operator deletes an export set aside by hand (its master row, or its master row alone),
// while flowpost runs or while it is down. SQLite gives its id to the next export stored: that
// export is posted with its own rows only, and deleted, with or without a restart in between.
TEST_F(UploadLoop, AnExportSetAsideAndDeletedByHandHoldsBackNoNewExportWithItsId) {
  struct Case {
    const char* deleted;
    bool restart;
  };
  for (const Case& c : {Case{"netflow_detail where master_id = 1", false},
                        Case{"netflow_detail where master_id = 1", true},
                        Case{"netflow_master where 0", false},  // the master row alone
                        Case{"netflow_master where 0", true}}) {
    SCOPED_TRACE(std::string(c.deleted) + (c.restart ? ", restart" : ""));
    store_export(3, "42", 1700000000.5);
    const std::vector<store::StoredRow> old = store::read_masters(*conn_, 0, 1, 1);
    ASSERT_EQ(old.size(), 1u);
    ASSERT_TRUE(store::set_aside_export(*conn_, old[0], 400, 10));
    const std::size_t posted = http_.requests.size();
    pass();
    EXPECT_EQ(http_.requests.size(), posted);  // set aside: not read
    conn_->exec("delete from "s + c.deleted + "; delete from netflow_master where id = 1");
    store_export(2, "42", 1700000100.5);
    ASSERT_EQ(ids(), (std::vector<std::int64_t>{1}));
    if (c.restart) restart();
    pass();
    ASSERT_EQ(http_.requests.size(), posted + 1);
    const auto body = test_support::parse_json(http_.requests.back().body);
    EXPECT_EQ(body["master"][4].text, "1700000100.5");
    EXPECT_EQ(body["detail"].items.size(), 2u);
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(count("netflow_detail"), 0);
    EXPECT_EQ(count("netflow_rejected"), c.restart ? 0 : 1);  // forgotten at the next start
    EXPECT_EQ(metrics::Registry::global().total("flowpost_rejected_exports"), 0);
    conn_->exec("delete from netflow_rejected");
  }
}

// An export whose rows have no JSON form never will: it is set aside at once with its reason and
// one line, the others are delivered, and nothing waits for it.
TEST_F(UploadLoop, AnExportWithoutAJsonFormIsSetAsideAndThePassGoesOn) {
  struct Case {
    const char* name;
    bool extra_fields;
    const char* spoil;  // SQL that spoils export 2
    const char* reason;
  };
  for (const Case& c :
       {Case{"a REAL that is not finite", false,
             "update netflow_master set organization_id = 9e999 where id = 2", "not finite"},
        Case{"extra fields that are not an object", true,
             "insert into netflow_extra(detail_id, fields) select min(id), 'no object' from "
             "netflow_detail where master_id = 2",
             "are not a JSON object"}}) {
    SCOPED_TRACE(c.name);
    conn_->exec(
        "delete from netflow_detail; delete from netflow_master; delete from "
        "netflow_rejected; delete from netflow_extra");
    settings_.extra_fields = c.extra_fields;
    restart();
    for (int i = 0; i < 3; ++i) store_export(2);
    conn_->exec(c.spoil);
    clock_.waits.clear();
    error_lines_.clear();
    const double set_aside_before =
        metrics::Registry::global().total("flowpost_exports_set_aside_total");
    const std::size_t posted = http_.requests.size();
    test_support::ConsoleLines lines;
    uploader().run_pass();
    const std::string err = lines.take_err();
    EXPECT_EQ(http_.requests.size(), posted + 2);
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{2}));
    EXPECT_TRUE(clock_.waits.empty()) << clock_.waits.size();  // no hold for it
    EXPECT_TRUE(error_lines_.empty()) << error_lines_.front();
    EXPECT_EQ(test_support::count_of(err, "\n"), 1u) << err;
    EXPECT_EQ(err.rfind("flowpost: export 2 cannot be made into a body (", 0), 0u) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    auto& row = conn_->cached("select export_id, status, reason from netflow_rejected");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_int64(0), 2);
    EXPECT_EQ(row.column_int64(1), 0);
    EXPECT_NE(row.column_text(2).find(c.reason), std::string::npos) << row.column_text(2);
    row.reset();
    EXPECT_EQ(metrics::Registry::global().total("flowpost_exports_set_aside_total"),
              set_aside_before + 1);
    uploader().run_pass();  // not read again
    EXPECT_EQ(http_.requests.size(), posted + 2);
  }
}

// After a restart the adaptive limit goes on from the one it kept for the same endpoint, not from
// 4: a flowpost that restarts again and again still drains at the rate it had found. Another
// endpoint starts from 4; a fixed Concurrency is what it says.
TEST_F(UploadLoop, TheAdaptiveLimitGoesOnFromTheOneKeptForTheEndpoint) {
  const auto limit = [] { return metrics::Registry::global().total("flowpost_concurrency_limit"); };
  for (int i = 0; i < 200; ++i) store_export(1);
  http_.answer_from = 4;
  // Each round trip takes a moment. What is kept before the pass ends: a flowpost killed then
  // (a crash loop) goes on from it too.
  std::int64_t kept_mid_pass = 0;
  http_.on_result = [&] {
    clock_.advance(0.001);
    if (http_.requests.size() != 150) return;
    auto& kept = conn_->cached("select max(concurrency_limit) from flowpost_state");
    if (kept.step()) kept_mid_pass = kept.column_int64(0);
    kept.reset();
  };
  pass();
  ASSERT_TRUE(ids().empty());
  const double grown = limit();
  ASSERT_GT(grown, ConcurrencyLimit::kStartLimit);
  EXPECT_GT(kept_mid_pass, ConcurrencyLimit::kStartLimit);
  struct Case {
    const char* end_point;
    int concurrency;
    double expected;
  };
  for (const Case& c : {Case{"https://127.0.0.1/x", kAdaptiveConcurrency, grown},
                        Case{"https://127.0.0.1/other", kAdaptiveConcurrency, 4},
                        Case{"https://127.0.0.1/x", 3, 3}}) {
    SCOPED_TRACE(std::string(c.end_point) + " " + std::to_string(c.concurrency));
    settings_.end_point = c.end_point;
    options_.concurrency = c.concurrency;
    restart();
    store_export(1);
    http_.answer_from = 1;
    pass();
    EXPECT_TRUE(ids().empty());
    EXPECT_EQ(limit(), c.expected);
  }
  // What is kept names no URL: it may hold credentials.
  auto& row = conn_->cached("select endpoint_digest from flowpost_state");
  while (row.step()) EXPECT_EQ(row.column_text(0).find("127.0.0.1"), std::string::npos);
  row.reset();
}

// With others in flight, a request without a response stops new requests; those in flight
// finish and their acceptances are deleted before the minute's wait; then the pass goes on.
TEST_F(UploadLoop, FailedRequestLetsTheOthersFinishThenWaitsAMinute) {
  for (int i = 0; i < 6; ++i) store_export(1);
  options_.concurrency = 4;
  http_.answer_from = 4;
  http_.answers = {{200}, {-1}, {200}, {500}, {200}, {200}};
  std::size_t started = 0, in_flight = 1;
  std::vector<std::int64_t> kept;
  clock_.on_sleep = [&] {
    started = http_.requests.size();
    in_flight = http_.in_flight();
    kept = ids();
  };
  pass();
  // Export 5 started when export 1's answer made room, before export 2 failed; nothing after.
  EXPECT_EQ(started, 5u);
  EXPECT_EQ(in_flight, 0u);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 4, 6}));
  EXPECT_EQ(clock_.waits, (std::vector<double>{60}));
  EXPECT_EQ(http_.requests.size(), 6u);
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 4}));
  ASSERT_FALSE(error_lines_.empty());
  EXPECT_EQ(error_lines_[0], "flowpost: export 2: POST failed: Connection refused");
}

// Answers in another order than the requests, mixed: exactly the accepted exports go.
TEST_F(UploadLoop, OutOfOrderMixedAnswersDeleteExactlyTheAccepted) {
  for (int i = 0; i < 8; ++i) store_export(1, "42", 1700000000.5 + i);
  options_.concurrency = 8;
  http_.answer_from = 8;
  http_.reverse = true;
  http_.answers = {{200}, {500}, {-1}, {204}, {404}, {200}, {-1}, {201}};
  pass();
  EXPECT_EQ(http_.most_in_flight, 8u);
  EXPECT_EQ(http_.ids, (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ids(), (std::vector<std::int64_t>{2, 3, 5, 7}));
  EXPECT_EQ(count("netflow_detail"), 4);
  EXPECT_EQ(clock_.waits, (std::vector<double>{60}));
}

// Acceptances are deleted together once the first of them is kDeleteBatchSeconds old on the
// uploader's clock, while other requests are still in flight; the clock stands still otherwise,
// so nothing else deletes them before the pass ends.
TEST_F(UploadLoop, AcceptancesAreDeletedOnceTheFirstIsABatchTimeOld) {
  for (int i = 0; i < 4; ++i) store_export(1);
  options_.concurrency = 4;
  http_.answer_from = 4;
  std::vector<std::vector<std::int64_t>> stored_at_answer;
  http_.on_result = [&] {
    stored_at_answer.push_back(ids());
    clock_.advance(kDeleteBatchSeconds / 2);  // each answer comes half a batch time later
  };
  pass();
  // Export 1 is accepted at the first answer; at the third it is a batch time old, and the
  // three accepted by then go together.
  EXPECT_EQ(stored_at_answer, (std::vector<std::vector<std::int64_t>>{
                                  {1, 2, 3, 4}, {1, 2, 3, 4}, {1, 2, 3, 4}, {4}}));
  EXPECT_TRUE(ids().empty());
}

TEST_F(UploadLoop, ConcurrencyOnePostsOneAtATimeInIdOrder) {
  for (std::size_t i = 0; i < kReadAhead + 5; ++i) store_export(0);
  options_.concurrency = 1;
  http_.reverse = true;
  pass();
  EXPECT_EQ(http_.most_in_flight, 1u);
  ASSERT_EQ(http_.ids.size(), kReadAhead + 5);
  EXPECT_TRUE(std::is_sorted(http_.ids.begin(), http_.ids.end()));
  EXPECT_EQ(count("netflow_master"), 0);
}

// The bodies read ahead and in flight fit in the budget in bytes, whatever the limit on
// requests; an export larger than the whole budget goes alone. Every export is delivered.
TEST_F(UploadLoop, RequestsInFlightFitTheBudgetInBytes) {
  for (int i = 0; i < 12; ++i) store_export(20);
  http_.answers = {{500}};
  pass();  // the size of one body
  const std::size_t body = http_.requests.at(0).body.size();
  struct Case {
    std::size_t budget;
    std::size_t most_in_flight;
  };
  for (const Case& c : {Case{body * 3 + body / 2, 3}, Case{body / 10, 1}}) {
    SCOPED_TRACE(c.budget);
    restart();
    http_.most_in_flight = 0;
    options_.concurrency = 8;
    options_.echo_payloads = false;
    options_.buffer_bytes = c.budget;
    http_.answer_from = 8;
    http_.answers = {{500}};
    pass();
    EXPECT_EQ(http_.most_in_flight, c.most_in_flight);
  }
  restart();
  http_.answers = {{200}};
  pass();
  EXPECT_EQ(count("netflow_master"), 0);
}

TEST_F(UploadLoop, RetryAfterHoldsNewRequestsAtMostAMinute) {
  struct Case {
    long status;
    double retry_after;
    std::vector<double> waits;
  };
  for (const Case& c :
       {Case{429, 7, {7}}, Case{503, 3600, {60}}, Case{503, -1, {}}, Case{500, 7, {}}}) {
    SCOPED_TRACE(c.status);
    store_export(0);
    store_export(0);
    options_.concurrency = 1;
    clock_.waits.clear();
    http_.answers = {{c.status, c.retry_after}, {200}};
    std::size_t started_before_wait = 0;
    clock_.on_sleep = [&] { started_before_wait = http_.requests.size(); };
    const std::size_t before = http_.requests.size();
    pass();
    if (!c.waits.empty()) {
      EXPECT_EQ(started_before_wait, before + 1);  // the second waits
    }
    EXPECT_EQ(clock_.waits, c.waits);
    EXPECT_EQ(count("netflow_master"), 1);
    restart();
    http_.answers = {{200}};
    pass();
    EXPECT_EQ(count("netflow_master"), 0);
  }
}

TEST_F(UploadLoop, IdempotencyKeyStaysWithTheExportAndDiffersAfterIdReuse) {
  store_export(1, "42", 1700000000.5);
  http_.answers = {{500}};
  pass();
  restart();
  pass();
  const std::string key = header(http_.requests[0], "Idempotency-Key");
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(header(http_.requests[1], "Idempotency-Key"), key);
  restart();  // rather than wait after the rejection
  http_.answers = {{200}};
  pass();
  // SQLite gives id 1 again to the next export.
  store_export(1, "42", 1700000000.75);
  pass();
  ASSERT_EQ(test_support::parse_json(http_.requests.back().body)["master"][0].integer(), 1);
  EXPECT_NE(header(http_.requests.back(), "Idempotency-Key"), key);
  store_export(1, "43", 1700000000.75);
  store_export(1, "42", 1700000000.75);
  pass();
  EXPECT_NE(header(http_.requests[http_.requests.size() - 2], "Idempotency-Key"),
            header(http_.requests.back(), "Idempotency-Key"));
}

TEST_F(UploadLoop, GzipBodyDecompressesToThePlainBody) {
  store_export(24, "42");
  http_.answers = {{500}};
  pass();
  restart();
  options_.gzip = true;
  pass();
  ASSERT_EQ(http_.requests.size(), 2u);
  EXPECT_EQ(header(http_.requests[1], "Content-Encoding"), "gzip");
  EXPECT_LT(http_.requests[1].body.size(), http_.requests[0].body.size() / 4);
  EXPECT_EQ(gunzip(http_.requests[1].body), http_.requests[0].body);
}

TEST_F(UploadLoop, StopAbandonsTheRequestsInFlightAndDeletesWhatWasAccepted) {
  for (int i = 0; i < 10; ++i) store_export(1);
  options_.concurrency = 4;
  http_.answer_from = 4;
  http_.on_result = [&] { uploader().stop(); };
  pass();
  EXPECT_EQ(http_.requests.size(), 4u);
  EXPECT_EQ(http_.abandoned, 3u);
  EXPECT_EQ(ids().size(), 9u);
  EXPECT_EQ(ids().front(), 2);
  EXPECT_TRUE(clock_.waits.empty());
}

TEST_F(UploadLoop, MasterWithoutDetailsAndAnEmptyTable) {
  store_export(0, "acme");
  pass();
  ASSERT_EQ(http_.requests.size(), 1u);
  EXPECT_NE(
      http_.body(0).find(
          "\"master\": [1, \"acme\", \"192.0.2.7\", \"2055\", \"1700000000.5\"], \"detail\": []"),
      std::string::npos)
      << http_.body(0);
  EXPECT_EQ(count("netflow_master"), 0);
  EXPECT_EQ(pass(), "");
  EXPECT_EQ(http_.requests.size(), 1u);
  EXPECT_EQ(clock_.waits, (std::vector<double>{1}));
}

TEST_F(UploadLoop, FailedDeleteKeepsTheExportWholeAndWaitsAMinute) {
  store_export(3);
  conn_->exec(
      "create trigger keep before delete on netflow_master begin select raise(abort, 'kept'); end");
  pass();
  EXPECT_EQ(clock_.waits, (std::vector<double>{60}));
  EXPECT_EQ(count("netflow_detail"), 3);
  EXPECT_EQ(count("netflow_master"), 1);
  ASSERT_EQ(error_lines_.size(), 1u);
  EXPECT_EQ(error_lines_[0],
            "flowpost: deleting 1 accepted exports failed, they stay and are posted again: kept");
  // Not ready while its deletes fail, however the passes read; ready once one succeeds.
  EXPECT_EQ(uploader_health().not_ready(), "deleting accepted exports fails: kept");
  pass();
  EXPECT_EQ(uploader_health().not_ready(), "deleting accepted exports fails: kept");
  conn_->exec("drop trigger keep");
  pass();
  EXPECT_EQ(count("netflow_master"), 0);
  EXPECT_EQ(uploader_health().not_ready(), "");
}

// The store's file deleted, or replaced by a file holding one export, while a pass posts: the
// pass writes nothing more through its connection (whose log is not the new file's: the log set
// aside stays as it was when the line was written, the concurrency limit kept at the end of a pass
// included), says so in one line, and the next pass reads the file at the path.
TEST_F(UploadLoop, AStoreFileGoneDuringAPassIsLeftAndTheNextPassReadsThePath) {
  const std::string replacement = (dir_.path() / "replacement.db").string();
  struct Case {
    const char* name;
    bool replaced;
    const char* what;
  };
  for (const Case& c : {Case{"deleted", false, "was deleted"},
                        Case{"replaced", true, "was replaced by another file"}}) {
    SCOPED_TRACE(c.name);
    restart();
    error_lines_.clear();
    conn_ = store::DbHelper::create_connection(db_file());
    store::DbHelper::create_db_schema(conn_.get());
    for (int i = 0; i < 3; ++i) store_export(2);
    bool done = false;
    http_.on_result = [&] {
      if (std::exchange(done, true)) return;
      conn_.reset();
      if (c.replaced) {
        conn_ = store::DbHelper::create_connection(replacement);
        store::DbHelper::create_db_schema(conn_.get());
        store_export(5);
        conn_.reset();
        std::filesystem::rename(replacement, db_file());
      } else {
        std::filesystem::remove(db_file());
      }
    };
    const std::string aside = db_file() + "." + c.name + "-19700101T000000Z";
    const auto contents = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
    std::string log_when_said;
    on_error_line_ = [&](const std::string& line) {
      if (line.find(" while flowpost read it") != std::string::npos) {
        log_when_said = contents(aside + "-wal");
      }
    };
    pass();
    on_error_line_ = nullptr;
    http_.on_result = nullptr;
    ASSERT_FALSE(error_lines_.empty());
    EXPECT_FALSE(log_when_said.empty());
    EXPECT_TRUE(contents(aside + "-wal") == log_when_said) << "written into after the line";
    EXPECT_EQ(error_lines_[0], "flowpost: " + db_file() + " " + c.what +
                                   " while flowpost read it: 3 accepted exports are not deleted "
                                   "from it, and the next pass reads the file at the path; its "
                                   "-wal and -shm are kept as " +
                                   aside + "-wal, " + aside + "-shm");
    const std::size_t posted = http_.requests.size();
    pass();
    conn_ = store::DbHelper::create_connection(db_file());
    EXPECT_EQ(count("netflow_master"), 0);
    EXPECT_EQ(http_.requests.size(), posted + (c.replaced ? 1 : 0));
    if (c.replaced) {
      EXPECT_NE(http_.requests.back().body.find("\"detail\": [[1, 1,"), std::string::npos)
          << http_.requests.back().body;
    }
  }
}

// Requests still in flight when the store's file is replaced under a pass are abandoned, and
// each request has a tag of its own: an answer to a request of the old file, even one that comes
// after it was abandoned, counts for no export of the new file, whose ids start again at 1, and
// each of the new file's requests gets its own answer.
TEST_F(UploadLoop, AnAnswerForTheOldFileCountsForNoExportOfTheNewOne) {
  const std::string replacement = (dir_.path() / "replacement.db").string();
  for (const bool answers_abandoned : {false, true}) {
    SCOPED_TRACE(answers_abandoned ? "a client that answers abandoned requests" : "a client");
    restart();
    http_ = FakeHttp();
    error_lines_.clear();
    std::filesystem::remove(db_file());
    conn_ = store::DbHelper::create_connection(db_file());
    store::DbHelper::create_db_schema(conn_.get());
    for (int i = 0; i < 3; ++i) store_export(2);
    http_.answers_abandoned = answers_abandoned;
    http_.answer_from = 3;
    http_.answers = {{200}, {200}, {200}, {-1}};  // the new file's requests get no answer
    bool replaced = false;
    http_.on_result = [&] {
      clock_.advance(1);  // the acceptances are deleted at the next answer
      if (std::exchange(replaced, true)) return;
      conn_.reset();
      conn_ = store::DbHelper::create_connection(replacement);
      store::DbHelper::create_db_schema(conn_.get());
      for (int i = 0; i < 3; ++i) store_export(5, "42", 1700000200.5);
      conn_.reset();
      std::filesystem::rename(replacement, db_file());
    };
    pass();
    ASSERT_EQ(http_.ids, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(http_.abandoned, 1u);  // export 3 of the old file
    const auto outcomes = [] {
      const auto& r = metrics::Registry::global();
      return std::pair{r.total("flowpost_exports_total", {{"status", "accepted"}}),
                       r.total("flowpost_exports_total", {{"status", "failed"}})};
    };
    const auto before = outcomes();
    pass();
    EXPECT_EQ(http_.ids, (std::vector<std::int64_t>{1, 2, 3, 1, 2, 3}));
    const std::set<std::uint64_t> tags(http_.tags.begin(), http_.tags.end());
    EXPECT_EQ(tags.size(), http_.tags.size()) << "a tag given twice";
    conn_ = store::DbHelper::create_connection(db_file());
    EXPECT_EQ(ids(), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(count("netflow_detail"), 15);
    // Each of the new file's requests met its own failure; nothing was taken as accepted.
    EXPECT_EQ(outcomes(), std::pair(before.first, before.second + 3));
  }
}

// A pass that ends because the store's file was replaced ends its requests in flight for the
// health too: with every later request answered and nothing left to post, flowpost is ready a
// minute later (the health runs on the real clock).
TEST_F(UploadLoop, ReadyWhenIdleAfterTheFileWasReplacedUnderAPass) {
  const std::string replacement = (dir_.path() / "replacement.db").string();
  for (int i = 0; i < 3; ++i) store_export(2);
  http_.answer_from = 3;
  bool replaced = false;
  http_.on_result = [&] {
    clock_.advance(1);
    if (std::exchange(replaced, true)) return;
    conn_.reset();
    conn_ = store::DbHelper::create_connection(replacement);
    store::DbHelper::create_db_schema(conn_.get());
    conn_.reset();
    std::filesystem::rename(replacement, db_file());
  };
  for (int i = 0; i < 3; ++i) pass();
  ASSERT_EQ(http_.in_flight(), 0u);
  std::this_thread::sleep_for(
      std::chrono::duration<double>(UploaderHealth::kRequestWindowSeconds + 1));
  EXPECT_EQ(uploader_health().not_ready(), "");
}

TEST_F(UploadLoop, FailedReadEndsThePass) {
  store_export(1);
  // Schema creation still finds a netflow_detail; reading it fails.
  conn_->exec(
      "alter table netflow_detail rename to moved; create view netflow_detail as select * from "
      "gone");
  pass();
  EXPECT_TRUE(http_.requests.empty());
  EXPECT_EQ(clock_.waits, (std::vector<double>{10}));
  EXPECT_EQ(count("netflow_master"), 1);
  ASSERT_EQ(error_lines_.size(), 1u);
  EXPECT_EQ(error_lines_[0],
            "flowpost: pass failed: reading the stored exports: no such table: main.gone");
}

TEST_F(UploadLoop, MissingDatabaseFolderWritesTheErrorEveryPass) {
  std::filesystem::remove_all(dir_.path() / "db");
  EXPECT_EQ(pass(), "unable to open database file\n");
  EXPECT_EQ(pass(), "unable to open database file\n");
  EXPECT_EQ(clock_.waits, (std::vector<double>{10, 10}));
  EXPECT_EQ(error_lines_.at(0), "flowpost: pass failed: the database cannot be opened");
  std::filesystem::create_directory(dir_.path() / "db");
  EXPECT_EQ(pass(), "");
  conn_ = store::DbHelper::create_connection(db_file());
  EXPECT_EQ(count("netflow_detail"), 0);  // the pass created the tables
}

// Without ExtraFields the payload is the four members and 120 values per flow, whatever
// netflow_extra holds; with it, "extra" follows as an array parallel to "detail", shown in the
// masked line too. Either way the export's netflow_extra rows go with it.
TEST_F(UploadLoop, ExtraMemberOnlyWithTheSetting) {
  const auto store_with_extra = [&] {
    decoder::ExportPacket p;
    for (int i = 0; i < 3; ++i) {
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(100 + i));
      p.flows.push_back(r);
    }
    p.flows[0].extra.add(136, std::nullopt, "\x02"s);
    p.flows[0].extra.add(1, 29305, "\0\0\0\x05"s);
    p.flows[2].extra.add(153, std::nullopt, "\0\0\x01\x8b\xcf\xe5\x68\x7b"s);
    test_support::store_export(conn_.get(), 1.5, {"192.0.2.7", 2055}, p, "42");
  };
  const auto member_names = [](const test_support::Json& body) {
    std::vector<std::string> names;
    for (const auto& m : body.members) names.push_back(m.first);
    return names;
  };

  store_with_extra();
  http_.answers = {{200}};
  pass();
  ASSERT_EQ(http_.requests.size(), 1u);
  const auto plain = test_support::parse_json(http_.body(0));
  EXPECT_EQ(member_names(plain),
            (std::vector<std::string>{"master", "detail", "auth_token", "organization_id"}));
  ASSERT_EQ(plain["detail"].items.size(), 3u);
  for (const auto& row : plain["detail"].items) EXPECT_EQ(row.items.size(), 120u);
  EXPECT_EQ(count("netflow_extra"), 0);

  settings_.extra_fields = true;
  restart();
  store_with_extra();
  http_.answers = {{200}};
  const std::string out = pass();
  ASSERT_EQ(http_.requests.size(), 2u);
  const std::string sent = http_.body(1);
  const auto body = test_support::parse_json(sent);
  EXPECT_EQ(member_names(body), (std::vector<std::string>{"master", "detail", "auth_token",
                                                          "organization_id", "extra"}));
  ASSERT_EQ(body["extra"].items.size(), 3u);
  for (const auto& row : body["detail"].items) EXPECT_EQ(row.items.size(), 120u);
  EXPECT_EQ(body["extra"][0]["136"].integer(), 2);
  EXPECT_EQ(body["extra"][0]["29305.1"].integer(), 5);
  EXPECT_EQ(body["extra"][1].type, test_support::Json::Type::kNull);
  EXPECT_EQ(body["extra"][2]["153"].integer(), 1700000000123);
  std::string masked = sent;
  masked.replace(masked.find("T0KEN-value"), 11, "********");
  EXPECT_NE(out.find(masked + "\n"), std::string::npos) << out;
  EXPECT_EQ(count("netflow_extra"), 0);

  // A row that is no JSON object, written by something else, is not pasted into a body: the
  // export is set aside with the reason.
  store_export(1);
  conn_->exec(
      "insert into netflow_extra(detail_id, fields) select max(id), '{\"1\": [' from "
      "netflow_detail");
  http_.answers = {{200}};
  pass();
  EXPECT_EQ(http_.requests.size(), 2u);
  EXPECT_EQ(count("netflow_master"), 1);
  auto& reason = conn_->cached("select reason from netflow_rejected");
  ASSERT_TRUE(reason.step());
  EXPECT_NE(reason.column_text(0).find("not a JSON object"), std::string::npos)
      << reason.column_text(0);
  reason.reset();
}

TEST(FailureReport, AtMostFiveLinesPerTenSecondsAndTheRestCounted) {
  struct SteppingClock : test_support::FakeClock {
    double t = 0;
    double now() const override { return t; }
    void sleep(double seconds) const override {
      ADD_FAILURE() << "the report never waits " << seconds;
    }
  } clock;
  std::vector<std::string> lines;
  FailureReport report(clock, [&](const std::string& line) { lines.push_back(line); });
  for (int i = 0; i < 8; ++i) report.report("f" + std::to_string(i));
  EXPECT_EQ(lines.size(), kFailureLines);
  // The last failure is kept for /metrics also when its line is not shown.
  EXPECT_NE(
      last_failure_text().find("flowpost_last_failure_timestamp_seconds{reason=\"f7\"} 0.000\n"),
      std::string::npos)
      << last_failure_text();
  clock.t = 10;
  report.report("late");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "flowpost: f0", "flowpost: f1", "flowpost: f2", "flowpost: f3",
                       "flowpost: f4", "flowpost: 3 more failures not shown", "flowpost: late"}));
}

// One line of text for a label, whatever the failure said: quotes and backslashes escaped, control
// characters replaced, a long line cut.
TEST(LastFailure, IsOneSafeLabelValue) {
  record_last_failure("export 3: \"busy\" \\ try\nagain\x1b[2J" + std::string(1000, 'x'), 12.5);
  const std::string text = last_failure_text();
  const std::string series =
      "flowpost_last_failure_timestamp_seconds{reason=\"export 3: \\\"busy\\\" \\\\ try?again?[2J";
  EXPECT_NE(text.find(series), std::string::npos) << text;
  EXPECT_NE(text.find(std::string(300 - 32, 'x') + "\"} 12.500\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::string(300 - 31, 'x')), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace uploader
