// Runs the real flowpost program against endpoints on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "format/json_writer.h"
#include "store/db_helper.h"
#include "store/rejected_exports.h"
#include "store/stored_exports.h"
#include "tests/support/http_stub.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/store_export.h"
#include "tests/support/stored_exports.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"
#include "tests/support/upload_text.h"
#include "tests/support/wait.h"
#include "uploader/idempotency_key.h"

namespace {

using test_support::http_get;

using namespace std::string_literals;
using test_support::HttpStub;
using test_support::Process;

// Searched for in the request bodies, where it must appear, and in both output streams, where it
// must not.
constexpr const char* kToken = "tok-9f8e7d6c5b4a";

// Each test gets a work folder laid out as flowpost expects it, config.ini beside
// db/pythonsqlite.db, and runs the program with that folder as its working directory. The fixture
// keeps a connection of its own to the same database, through which it stores exports and watches
// them being deleted.
class Flowpost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(work_.path() / "db");
    conn_ = store::DbHelper::create_connection((work_.path() / "db" / "pythonsqlite.db").string());
    store::DbHelper::create_db_schema(conn_.get());
  }
  // `extra` follows directly in the [DEFAULT] section, so each setting in it needs its own line
  // end. The stream is a temporary, closed at the end of the statement: a program started next
  // reads the whole file.
  void write_config(const std::string& end_point, const std::string& extra = "") {
    std::ofstream(work_.path() / "config.ini")
        << "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = " << end_point
        << "\nAuthToken = " << kToken << "\n"
        << extra;
  }
  void store_export(int flows) {
    decoder::ExportPacket p;
    for (int i = 0; i < flows; ++i) {
      decoder::FlowRecord r;
      r.set("IN_BYTES", std::uint64_t(i));
      // The two bytes come out in the posted body as hexadecimal text padded with zeros on the
      // left, ending in 0102; the HTTPS test looks for it.
      r.set("NF_F_INGRESS_ACL_ID", decoder::WideUnsigned{"\x01\x02"s});
      p.flows.push_back(r);
    }
    test_support::store_export(conn_.get(), 1.5, {"192.0.2.9", 9995}, p, "42");
  }
  std::int64_t masters() {
    auto& s = conn_->cached("select count(*) from netflow_master");
    s.step();
    const auto n = s.column_int64(0);
    // Ends the read: the connection holds no transaction open while flowpost deletes, and the next
    // call counts afresh.
    s.reset();
    return n;
  }
  std::unique_ptr<Process> start(const std::vector<std::string>& args = {}) {
    return std::make_unique<Process>(test_support::binary_dir() / "uploader" / "flowpost", args,
                                     work_.path());
  }
  // Polls the count of stored exports, which falls as accepted ones are deleted. The deadline is
  // looked at only while some remain, so a store found empty counts as success even if that look
  // came late.
  bool wait_until_empty(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (masters() > 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::unique_ptr<Process> wait_for_requests(const HttpStub& stub, std::size_t n) {
    auto p = start();
    // EXPECT rather than ASSERT, which returns without a value and so cannot be used in a function
    // that returns the process.
    EXPECT_TRUE(stub.wait_for_requests(n, 20)) << p->err();
    return p;
  }

  // Declared before conn_, so the connection is closed before the folder holding its database
  // goes.
  test_support::TempDir work_, stub_dir_;
  store::Connection conn_;
};

// A free TCP port on loopback, for a server that cannot be told to take port 0.
std::uint16_t free_port() {
  // The zeroed address asks for port 0, for which the kernel picks a free port; getsockname reads
  // it back, and the socket is closed so that the server can bind that port itself. On failure the
  // test is marked failed and 0 returned.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  close(fd);
  if (!bound) ADD_FAILURE() << "no free TCP port on the loopback address";
  return bound ? ntohs(a.sin_port) : 0;
}

TEST_F(Flowpost, DrainsTheStoreOverHttpsAndNeverShowsTheToken) {
  test_support::TempDir certs;
  test_support::make_test_certificates(certs.path());
  HttpStub stub(stub_dir_.path(), {"404", "200"}, (certs.path() / "server.pem").string(),
                (certs.path() / "server.key").string());
  // One request at a time: the stub answers its first request 404, and that must be export 1's.
  write_config("https://localhost:" + std::to_string(stub.port()) + "/in",
               "CaFile = " + (certs.path() / "ca.pem").string() + "\nConcurrency = 1\n");
  store_export(2);
  store_export(0);
  // Neither argument means anything to flowpost, and the run must go on as if they were absent.
  auto p = start({"ignored", "--arguments"});
  // Both exports must be gone before the signal: a stop sent earlier could leave the rejected one
  // stored.
  ASSERT_TRUE(wait_until_empty(30)) << p->err();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 3u);  // the rejected first record was posted again
  // The token belongs in every body sent, while the echo of the same payload on standard output
  // has it masked.
  for (const auto& r : requests) EXPECT_NE(r["body"].text.find(kToken), std::string::npos);
  EXPECT_NE(requests[0]["body"].text.find("\"000000000000000000000000000000000102\""),
            std::string::npos);
  const std::string out = p->out();
  EXPECT_EQ(out.find(kToken), std::string::npos);
  EXPECT_EQ(p->err().find(kToken), std::string::npos);
  EXPECT_NE(
      out.find("Response status: 404\n{\"master\": [1, 42, \"192.0.2.9\", \"9995\", \"1.5\"]"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("\"auth_token\": \"********\""), std::string::npos);
  // Matched exactly as flowpost writes it, spelling included.
  EXPECT_NE(out.find("goint to be deleted"), std::string::npos);
}

// The TLS handshake cannot succeed, so there is a transport failure and no answer: the export must
// stay stored, standard output must stay empty, and the reason goes to standard error alone.
TEST_F(Flowpost, UntrustedEndpointDeletesNothingAndAnInterruptEndsTheWait) {
  HttpStub stub(stub_dir_.path(), {"200"});
  write_config("https://127.0.0.1:" + std::to_string(stub.port()) + "/");  // TLS to a plain server
  store_export(1);
  auto p = start();
  // The failure's line on standard error says it is in the 60-second wait.
  EXPECT_TRUE(test_support::wait_until(
      [&] { return p->err().find("POST failed") != std::string::npos; }, 30));
  const auto begun = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
  // Far sooner than the wait it ends, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
  EXPECT_EQ(masters(), 1);
  EXPECT_EQ(p->out(), "");
  EXPECT_NE(p->err().find("flowpost: export 1: POST failed: "), std::string::npos) << p->err();
}

// The delay makes the requests overlap; with instant answers the limit might not be reached even
// by a correct sender. Twelve exports, three at a time, take four rounds of 0.3 s.
TEST_F(Flowpost, KeepsAtMostConcurrencyRequestsInFlight) {
  HttpStub stub(stub_dir_.path(), {"delay 0.3 200"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/", "Concurrency = 3\n");
  for (int i = 0; i < 12; ++i) store_export(1);
  auto p = start();
  ASSERT_TRUE(wait_until_empty(60)) << p->err();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  const auto requests = stub.requests();
  ASSERT_EQ(requests.size(), 12u);
  std::int64_t most = 0;
  std::set<std::string> keys;
  for (const auto& r : requests) {
    most = std::max(most, r["at_once"].integer());
    keys.insert(r["idempotency_key"].text);
  }
  // Equality checks both sides: the limit was not exceeded, and it was actually used.
  EXPECT_EQ(most, 3);
  // Twelve requests with twelve different keys: no export was posted twice.
  EXPECT_EQ(keys.size(), 12u);
}

TEST_F(Flowpost, ASecondFlowpostOnTheSameDatabaseIsRefused) {
  HttpStub stub(stub_dir_.path(), {"hang"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/");
  store_export(1);
  // The unanswered request keeps the first flowpost running, and waiting for it makes sure that
  // one holds the database before the second starts.
  auto first = wait_for_requests(stub, 1);
  std::string out, err;
  EXPECT_EQ(test_support::run_to_end(test_support::binary_dir() / "uploader" / "flowpost", {},
                                     work_.path(), &out, &err),
            1);
  EXPECT_NE(err.find("flowpost: error: another flowpost is running on db/pythonsqlite.db"),
            std::string::npos)
      << err;
  // Still the first program's request alone: the refused one posted nothing.
  EXPECT_EQ(stub.requests().size(), 1u);
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(30), 0);
}

// The option needs no settings and posts nothing itself: it deletes the rows naming the exports
// set aside, and the next flowpost delivers them with the rest.
TEST_F(Flowpost, RequeueRejectedSendsTheExportsSetAsideAgain) {
  for (int i = 0; i < 3; ++i) store_export(1);
  const std::vector<store::StoredRow> stored = store::read_masters(*conn_, 0, 3, 3);
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_TRUE(store::set_aside_export(*conn_, stored[0], 400, 10));
  ASSERT_TRUE(store::set_aside_export(*conn_, stored[2], 500, 11));
  const auto flowpost = test_support::binary_dir() / "uploader" / "flowpost";
  const auto requeue = [&](const std::filesystem::path& folder, std::string& out,
                           std::string& err) {
    return test_support::run_to_end(flowpost, {"--requeue-rejected"}, folder, &out, &err);
  };
  std::string out, err;
  EXPECT_EQ(requeue(work_.path(), out, err), 0) << err;
  EXPECT_EQ(out,
            "flowpost: 2 exports set aside requeued; they are posted again by the next pass\n");
  EXPECT_EQ(store::count_rejected(*conn_), 0);
  EXPECT_EQ(masters(), 3);
  EXPECT_EQ(requeue(work_.path(), out, err), 0) << err;
  EXPECT_EQ(out,
            "flowpost: 0 exports set aside requeued; they are posted again by the next pass\n");
  test_support::TempDir elsewhere;
  EXPECT_EQ(requeue(elsewhere.path(), out, err), 1);
  EXPECT_NE(err.find("flowpost: error: no flow store db/pythonsqlite.db here"), std::string::npos)
      << err;
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() / "db"));

  HttpStub stub(stub_dir_.path(), {"200"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/");
  auto p = start();
  ASSERT_TRUE(wait_until_empty(30)) << p->err();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
  EXPECT_EQ(stub.requests().size(), 3u);
}

// The acceptance already received is deleted; the requests still waiting are abandoned and their
// exports stay: the stop does not wait for their answers (60 seconds at most).
TEST_F(Flowpost, InterruptWithRequestsInFlightEndsWithinASecond) {
  HttpStub stub(stub_dir_.path(), {"200", "hang"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/", "Concurrency = 4\n");
  for (int i = 0; i < 6; ++i) store_export(1);
  // Five requests are the one answered 200 and the four then hanging, which fill the limit of 4.
  // The sixth export is not posted, so five exports stay stored: four in flight and one unsent.
  auto p = wait_for_requests(stub, 5);
  EXPECT_TRUE(test_support::wait_until([&] { return masters() == 5; }, 30));  // accepted, deleted
  const auto begun = std::chrono::steady_clock::now();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  // A second when the machine is quiet; the bound leaves room for a busy one, far from 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));
  EXPECT_EQ(masters(), 5);
  // Found at position 0: the acceptance's lines open the output, with nothing written before them.
  EXPECT_EQ(p->out().find("Response status: 200\ngoint to be deleted\n"), 0u) << p->out();
}

// A reader of flowpost's output that has gone away must not end it: both streams into a pipe
// whose reading end is closed.
TEST_F(Flowpost, KeepsWorkingWhenItsOutputIsGone) {
  // The 500 gives flowpost a failure to write on standard error and the acceptances give it lines
  // for standard output, so both closed streams are really written to.
  HttpStub stub(stub_dir_.path(), {"500", "200"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/");
  for (int i = 0; i < 3; ++i) store_export(1);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Closed before the program starts, so even its first write fails with EPIPE; the SIGPIPE that
  // comes with it would end a process that left the signal at its default.
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // config.ini and db/ are found relative to the working directory, so the child must start in the
  // test's folder.
  posix_spawn_file_actions_addchdir_np(&actions, work_.path().c_str());
  const std::string program = (test_support::binary_dir() / "uploader" / "flowpost").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  // Kept in a variable and checked at the end: an ASSERT here would leave the test before the
  // child is stopped and reaped.
  const bool drained = wait_until_empty(60);
  int status = 0;
  // With WNOHANG, 0 means the child has not changed state; its pid here would mean it had already
  // ended.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still running
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  EXPECT_TRUE(drained);
  // WIFEXITED tells a normal exit from an end by a signal such as SIGPIPE.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A reader that never reads: its pipe fills after a few payload lines. The acceptances are still
// deleted, and a stop still ends flowpost within a second, the lines it could not write counted.
TEST_F(Flowpost, AStalledOutputHoldsUpNeitherDeletionsNorAStop) {
  HttpStub stub(stub_dir_.path(), {"200"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/");
  for (int i = 0; i < 40; ++i) store_export(40);  // about 10 KB a line: four times a pipe's room
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  // The test alone keeps the reading end, open but unread. Writes therefore find a full pipe, not
  // a broken one as in the test before.
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addchdir_np(&actions, work_.path().c_str());
  const std::string program = (test_support::binary_dir() / "uploader" / "flowpost").string();
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  const bool drained = wait_until_empty(20);
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0);  // still running
  const auto begun = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  waitpid(pid, &status, 0);
  const auto took = std::chrono::steady_clock::now() - begun;
  // Closed only after the child has ended: closing it sooner would turn the stalled writes into
  // failing ones, and the stop would no longer be timed against a full pipe.
  close(fds[0]);
  EXPECT_TRUE(drained);
  EXPECT_LT(took, std::chrono::seconds(1));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// With EchoPayloads = no nothing is written per export; a failure still is.
TEST_F(Flowpost, WithoutEchoPayloadsOnlyFailuresAreWritten) {
  HttpStub stub(stub_dir_.path(), {"500", "200"});
  // With one request at a time the 500 goes to export 1, the export named in the expected line.
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/",
               "EchoPayloads = no\nConcurrency = 1\n");
  for (int i = 0; i < 3; ++i) store_export(2);
  auto p = start();
  EXPECT_TRUE(wait_until_empty(20)) << p->err();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5), 0);
  EXPECT_EQ(p->out(), "");
  EXPECT_NE(p->err().find("flowpost: export 1 not accepted: status 500"), std::string::npos)
      << p->err();
}

// A request the endpoint never answers fails after RequestTimeoutSeconds; its export stays.
TEST_F(Flowpost, RequestTimeoutEndsARequestWithoutAnswer) {
  HttpStub stub(stub_dir_.path(), {"hang"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/",
               "RequestTimeoutSeconds = 1\nConcurrency = 1\n");
  store_export(1);
  auto p = start();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The text after "POST failed: " is libcurl's. Only its start is compared, since the rest gives
  // the elapsed time, which varies.
  while (p->err().find("export 1: POST failed: Operation timed out") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The loop also ends at its deadline, so the text is looked for once more to tell the two apart.
  EXPECT_NE(p->err().find("export 1: POST failed: Operation timed out"), std::string::npos)
      << p->err();
  EXPECT_EQ(masters(), 1);
}

// Into an endpoint that serves 4 requests at a time and answers 503 beyond, the adaptive limit
// settles near its capacity: every export is delivered, once, with few requests answered 503
// (a fixed 64 in flight would have most of them answered so).
TEST_F(Flowpost, AdaptiveLimitSettlesNearASmallEndpointsCapacity) {
  const auto counts = work_.path() / "counts.json";
  Process endpoint(
      "/usr/bin/python3",
      {(std::filesystem::path(FLOWTAP_SOURCE_DIR) / "bench" / "capacity_endpoint.py").string(), "5",
       "4", "0.005", counts.string()},
      stub_dir_.path(), "capacity-");
  std::uint16_t port = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string out = endpoint.out();
    // The line end is required too: output read halfway through the line could show "PORT 80" for
    // port 8080. The number starts 5 characters in, after "PORT ".
    if (const auto at = out.find("PORT ");
        at != std::string::npos && out.find('\n', at) != std::string::npos)
      port = static_cast<std::uint16_t>(std::stoi(out.substr(at + 5)));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(port, 0) << endpoint.err();
  write_config("http://127.0.0.1:" + std::to_string(port) + "/",
               "EchoPayloads = no\nConcurrency = adaptive\n");
  constexpr int kExports = 300;
  for (int i = 0; i < kExports; ++i) store_export(1);
  auto p = start();
  EXPECT_TRUE(wait_until_empty(60)) << p->err();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5), 0);
  // The endpoint is stopped and waited for before its counts are read, so that nothing can still
  // be changing them.
  endpoint.signal(SIGTERM);
  ASSERT_TRUE(endpoint.wait(10).has_value());
  std::ifstream in(counts);
  const test_support::Json c =
      test_support::parse_json(std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_EQ(c["accepted_keys"].integer(), kExports);
  EXPECT_EQ(c["duplicates"].integer(), 0);
  // Fewer than 75 of the answers may be 503, for 300 exports: enough room for the limit to probe
  // above the capacity now and then, too little for a sender that stays above it.
  EXPECT_LT(c["503"].integer(), kExports / 4) << "requests: " << c["requests"].integer();
}

// The same bodies over HTTP/2, several streams on one connection, against nghttpd (Debian's
// nghttp2-server), which answers every POST with the file at its path.
TEST_F(Flowpost, PostsOverHttp2WhenTheServerOffersIt) {
  test_support::TempDir certs, docs;
  test_support::make_test_certificates(certs.path());
  std::ofstream(docs.path() / "in") << "ok";
  const std::uint16_t port = free_port();
  Process server("/usr/sbin/nghttpd",
                 {"--htdocs=" + docs.path().string(), "-a", "127.0.0.1", "-v", std::to_string(port),
                  (certs.path() / "server.key").string(), (certs.path() / "server.pem").string()},
                 stub_dir_.path(), "nghttpd-");
  // Without this wait flowpost's first requests could be refused by a server not yet listening.
  ASSERT_TRUE(server.wait_for_output("listen 127.0.0.1", 10)) << server.err();
  write_config("https://localhost:" + std::to_string(port) + "/in",
               "CaFile = " + (certs.path() / "ca.pem").string() + "\nConcurrency = 8\n");
  for (int i = 0; i < 20; ++i) store_export(3);
  std::map<std::string, std::size_t> expected;  // body length by Idempotency-Key
  // Worked out before flowpost starts, because it deletes the exports it delivers.
  for (const auto& e : test_support::read_exports(*conn_, 0, 1000, 1000)) {
    expected[uploader::idempotency_key(e.master)] =
        test_support::upload_text(e.master, e.detail, kToken, "42").size();
  }
  auto p = start();
  ASSERT_TRUE(wait_until_empty(60)) << p->err();
  p->signal(SIGINT);
  EXPECT_EQ(p->wait(30), 0);
  // nghttpd's log: per stream its headers and the lengths of its DATA frames.
  std::map<std::string, std::string> key_of_stream;
  std::map<std::string, std::size_t> bytes_of_stream;
  std::set<std::string> connections;
  std::istringstream log(server.out());
  for (std::string line; std::getline(log, line);) {
    // "[id=1] [  1.142] recv (stream_id=3) idempotency-key: KEY"
    // "[id=1] [  1.142] recv DATA frame <length=8, flags=0x01, stream_id=3>"
    const std::string connection = line.substr(0, line.find(']') + 1);
    // Stream numbers start again on each connection, so a stream is known by both: the first
    // sample line above gives "[id=1]" and "3", joined as "[id=1]3". The offsets 16, 19, 24 and 10
    // used below are the lengths of the texts searched for.
    const auto header = line.find("recv (stream_id=");
    const auto data = line.find("recv DATA frame <length=");
    if (header != std::string::npos && line.find(") idempotency-key: ") != std::string::npos) {
      const std::string stream = line.substr(header + 16, line.find(')', header) - header - 16);
      connections.insert(connection);
      key_of_stream[connection + stream] = line.substr(line.find(") idempotency-key: ") + 19);
    } else if (data != std::string::npos) {
      // stoul stops at the comma, so "8, flags=0x01" gives 8.
      const std::size_t length = std::stoul(line.substr(data + 24));
      const auto id = line.find("stream_id=", data);
      const std::string stream = line.substr(id + 10, line.find('>', id) - id - 10);
      // Added up, because a body may arrive in several DATA frames.
      bytes_of_stream[connection + stream] += length;
    }
  }
  std::map<std::string, std::size_t> received;
  // Joins the two maps through the stream, giving body length by key. Comparing whole maps then
  // catches a missing export, an unexpected key and a body cut short.
  for (const auto& [stream, key] : key_of_stream) received[key] = bytes_of_stream[stream];
  EXPECT_EQ(received, expected);
  // All 20 requests shared one connection, so they travelled as streams of it and not over
  // connections of their own.
  EXPECT_EQ(connections.size(), 1u);
}

// The stats line on standard error and /metrics show the same figures: accepted, rejected, the
// backlog and its age once the store is empty.
TEST_F(Flowpost, StatsLineAndMetricsShowTheSameFigures) {
  HttpStub stub(stub_dir_.path(), {"404", "200"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/in",
               "Concurrency = 1\nStatsSeconds = 0.2\nUploaderMetricsPort = 0\n");
  for (int i = 0; i < 3; ++i) store_export(1);
  auto p = start();
  ASSERT_TRUE(wait_until_empty(60)) << p->err();
  // The 404 counts as a rejection although its export is accepted later: three exports and one
  // rejection make four answers.
  const std::string line =
      "flowpost stats: 3 exports accepted, 1 rejected, 0 failed; backlog 0 exports, oldest 0 s; "
      "requests in flight 0";
  // The store can be empty before the next stats line is due, so the test waits for the line
  // itself. The ASSERT after it reports a wait that ran out, with the output.
  test_support::wait_until([&] { return p->err().find(line) != std::string::npos; }, 30);
  const std::string err = p->err();
  ASSERT_NE(err.find(line), std::string::npos) << err;
  const std::string serving = "flowpost: serving metrics on http://127.0.0.1:";
  ASSERT_NE(err.find(serving), std::string::npos) << err;
  // Port 0 in the settings lets the system choose, so the real port is read from the announcement;
  // stoi stops at the first character that is not a digit.
  const int metrics_port = std::stoi(err.substr(err.find(serving) + serving.size()));
  const std::string metrics = http_get(static_cast<std::uint16_t>(metrics_port), "/metrics");
  // The line ends on both sides pin down a whole sample line: a value of 3 cannot match 30, nor
  // can the name match inside a comment line.
  for (const char* expected :
       {"\nflowpost_exports_total{status=\"accepted\"} 3\n",
        "\nflowpost_exports_total{status=\"rejected\"} 1\n",
        "\nflowpost_exports_total{status=\"failed\"} 0\n", "\nflowpost_backlog_exports 0\n",
        "\nflowpost_backlog_age_seconds 0\n", "\nflowpost_requests_in_flight 0\n"}) {
    EXPECT_NE(metrics.find(expected), std::string::npos) << expected << metrics;
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(30), 0);
}

// /readyz: 503 with the reason while the database cannot be opened, 200 while the endpoint answers.
TEST_F(Flowpost, ReadinessOnTheMetricsPort) {
  HttpStub stub(stub_dir_.path(), {"200"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/in",
               "UploaderMetricsPort = 0\nStatsSeconds = 0\n");
  const std::string serving = "flowpost: serving metrics on http://127.0.0.1:";
  // Waits for the announcement and takes the port from it. Each start needs this anew, as each may
  // get another port.
  const auto metrics_port_of = [&](const Process& p) {
    EXPECT_TRUE(
        test_support::wait_until([&] { return p.err().find(serving) != std::string::npos; }));
    const std::string err = p.err();
    return static_cast<std::uint16_t>(std::stoi(err.substr(err.find(serving) + serving.size())));
  };
  store_export(1);
  {
    auto p = start();
    const std::uint16_t port = metrics_port_of(*p);
    // An empty store shows that the endpoint has answered, which /readyz needs before it is asked
    // for a 200.
    ASSERT_TRUE(wait_until_empty(20)) << p->err();
    EXPECT_EQ(http_get(port, "/readyz").substr(0, 12), "HTTP/1.1 200");
    EXPECT_EQ(http_get(port, "/healthz").substr(0, 12), "HTTP/1.1 200");
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(5), 0);
  }
  // The fixture's own connection is closed before its database is deleted. The first flowpost has
  // already ended in the block above.
  conn_ = {};
  std::filesystem::remove_all(work_.path() / "db");
  auto p = start();
  const std::uint16_t port = metrics_port_of(*p);
  std::string answer;
  // Asked repeatedly, since the metrics port may answer before flowpost has tried to open the
  // database.
  EXPECT_TRUE(test_support::wait_until([&] {
    answer = http_get(port, "/readyz");
    return answer.rfind("HTTP/1.1 503", 0) == 0;
  }));
  // The blank line ends the headers, so the reason must be the very start of the body.
  EXPECT_NE(answer.find("\r\n\r\nthe database cannot be read: "), std::string::npos) << answer;
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5), 0);
}

// An endpoint that takes the connection and never answers: ready for the first minute, then not
// ready for as long as it stays silent, through each request's time limit and the wait after it.
TEST_F(Flowpost, AnEndpointThatNeverAnswersKeepsItNotReadyFromAMinuteOn) {
  HttpStub stub(stub_dir_.path(), {"hang"});
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/",
               "RequestTimeoutSeconds = 5\nUploaderMetricsPort = 0\nStatsSeconds = 0\n");
  store_export(1);
  const auto started = std::chrono::steady_clock::now();
  auto p = start();
  const std::string serving = "flowpost: serving metrics on http://127.0.0.1:";
  ASSERT_TRUE(
      test_support::wait_until([&] { return p->err().find(serving) != std::string::npos; }));
  const std::string err = p->err();
  const auto port =
      static_cast<std::uint16_t>(std::stoi(err.substr(err.find(serving) + serving.size())));
  ASSERT_TRUE(stub.wait_for_requests(1, 10));
  // Sampled to 75 s: the first request failed at 5 s, the second one starts at 65 s.
  std::string last;
  for (double at = 0; at < 75;
       at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()) {
    const std::string answer = http_get(port, "/readyz");
    if (at < 58) {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 200") << at << " s: " << answer;
    } else if (at > 62) {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << at << " s: " << answer;
    }
    last = answer;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_NE(last.find("the endpoint has answered no request for "), std::string::npos) << last;
  EXPECT_EQ(masters(), 1);
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(10), 0);
}

// A key that neither program reads is named in a warning; keys of flowtap are not.
TEST_F(Flowpost, UnknownKeysAreWarnedAbout) {
  HttpStub stub(stub_dir_.path(), {"200"});
  // AllowedExporters is one of flowtap's keys and must pass without a word; Compresion is known to
  // neither program.
  write_config("http://127.0.0.1:" + std::to_string(stub.port()) + "/in",
               "AllowedExporters = 10.0.0.0/8\nCompresion = gzip\nStatsSeconds = 0\n"
               "UploaderMetricsPort = 0\n");
  auto p = start();
  // The metrics line comes once flowpost handles a stop signal.
  EXPECT_TRUE(test_support::wait_until([&] {
    return p->err().find("serving metrics on") != std::string::npos;
  })) << p->err();
  // The warning gives the key in lower case, not as it stands in the file.
  EXPECT_NE(p->err().find("flowpost: warning: config.ini: unknown key 'compresion' is ignored "
                          "(misspelled?)\n"),
            std::string::npos)
      << p->err();
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(5), 0);
  // Counted after the program has ended, when its output is complete: exactly one warning, so none
  // for the other keys.
  EXPECT_EQ(test_support::count_of(p->err(), "unknown key"), 1u) << p->err();
}

TEST_F(Flowpost, IncompleteSettingsStopItAtStart) {
  // EndPoint and AuthToken are left out. The program must end by itself with status 1, without a
  // signal, and name the missing EndPoint.
  std::ofstream(work_.path() / "config.ini") << "[DEFAULT]\nOrganizationId = 1\nPort = 2\n";
  std::string out, err;
  EXPECT_EQ(test_support::run_to_end(test_support::binary_dir() / "uploader" / "flowpost", {},
                                     work_.path(), &out, &err),
            1);
  EXPECT_NE(err.find("'EndPoint'"), std::string::npos) << err;
}

}  // namespace
