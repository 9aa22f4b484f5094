// The real flowtap and flowpost given settings that are good, wrong, or not a file at all, with
// --check-config and at a plain start.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>

#include "settings/known_keys.h"
#include "settings/settings.h"
#include "tests/support/http_stub.h"
#include "tests/support/paths.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/text.h"

namespace {

namespace fs = std::filesystem;

// The built programs run as processes of their own, so the tests judge what a shell or a service
// manager would see: the exit status and the two output streams.
const fs::path kFlowtap = test_support::binary_dir() / "collector" / "flowtap";
const fs::path kFlowpost = test_support::binary_dir() / "uploader" / "flowpost";
// Distinctive enough that finding it anywhere in a program's output means the token was printed.
constexpr const char* kToken = "tok-5e3c1a9b7d";

struct Ran {
  int status = -1;
  std::string out, err;
  double seconds = 0;
};

// Each test gets a temporary folder of its own, which is also the working folder of the programs
// it runs. That is where they look for config.ini, and where anything they create by a relative
// path would turn up.
class CheckConfig : public ::testing::Test {
 protected:
  void write_config(const std::string& text) {
    // An earlier case may have left a folder, a FIFO or a symlink under this name. Opening a FIFO
    // for writing would block without a reader, and a symlink would be written through to its
    // target. remove_all takes away the link itself and accepts a path that does not exist.
    fs::remove_all(config());
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before any program reads it.
    std::ofstream(config(), std::ios::binary) << text;
  }
  Ran run(const fs::path& program, const std::vector<std::string>& args) {
    Ran r;
    const auto start = std::chrono::steady_clock::now();
    r.status = test_support::run_to_end(program, args, dir_.path(), &r.out, &r.err);
    // Measured around the whole run, process start included, so limits on it must leave room for a
    // slow machine.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
  }
  // What the working folder holds besides config.ini and the programs' captured output.
  std::set<std::string> left_behind() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      // Names are matched by their ending, so a prefix put before stdout.txt or stderr.txt is
      // filtered out as well.
      if (name != "config.ini" && !name.ends_with("stdout.txt") && !name.ends_with("stderr.txt"))
        names.insert(name);
    }
    return names;
  }
  fs::path config() const { return dir_.path() / "config.ini"; }
  test_support::TempDir dir_;
};

// A TCP port on 127.0.0.1 that the test listens on while it lives: a program that binds it fails.
class HeldPort {
 public:
  HeldPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The port in the zeroed address is 0, so bind lets the kernel choose a free one and
    // getsockname then reads back which it was. The calls depend on this order, and || stops at
    // the first that fails, leaving its errno for the exception.
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::system_error(errno, std::generic_category(), "HeldPort");
    }
    // The kernel reports the port in network byte order.
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

std::string lower(std::string text) {
  // tolower is undefined for negative values other than EOF, so each char goes through unsigned
  // char first.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Both metrics lines must keep ending in a bare 0 and a newline:
// GoodSettingsArePrintedAndNothingIsTouched searches for exactly that text to put its held ports
// there. Concurrency is set and MaxConcurrency left out so that the same test can see both
// origins, config.ini and default.
std::string good_settings(std::uint16_t endpoint_port) {
  return "[DEFAULT]\nOrganizationId = 42\nPort = 2055\nEndPoint = http://127.0.0.1:" +
         std::to_string(endpoint_port) + "/in\nAuthToken = " + kToken +
         "\nCollectorMetricsPort = 0\nUploaderMetricsPort = 0\nConcurrency = 4\n";
}

// Neither program, checking, opens the store, binds a port or reaches the endpoint: the check
// names the settings in effect and where each came from, and hides the token. The metrics ports
// are held by the test: a check that served metrics would fail to bind them, or say it serves.
TEST_F(CheckConfig, GoodSettingsArePrintedAndNothingIsTouched) {
  test_support::TempDir stub_dir;
  test_support::HttpStub stub(stub_dir.path(), {"200"});
  const HeldPort collector_metrics;
  const HeldPort uploader_metrics;
  std::string settings = good_settings(stub.port());
  for (const auto& [key, port] :
       {std::pair{std::string("CollectorMetricsPort = "), &collector_metrics},
        std::pair{std::string("UploaderMetricsPort = "), &uploader_metrics}}) {
    // If the text of good_settings changes, the test stops here rather than running on with ports
    // that nobody holds.
    const auto at = settings.find(key + "0\n");
    ASSERT_NE(at, std::string::npos) << settings;
    // The replaced length is the key and the single 0, so the newline stays: "UploaderMetricsPort
    // = 0" becomes, say, "UploaderMetricsPort = 40123" on a line of its own.
    settings.replace(at, key.size() + 1, key + std::to_string(port->port()));
  }
  write_config(settings);
  for (const fs::path& program : {kFlowtap, kFlowpost}) {
    SCOPED_TRACE(program.filename());
    const Ran r = run(program, {"--check-config"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("the settings in effect (config.ini in the working folder):\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  OrganizationId "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the settings are good"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(kToken), std::string::npos) << r.out;
    // Lowered first, so the message is found however it is capitalised.
    EXPECT_EQ(lower(r.err).find("serving metrics"), std::string::npos) << r.err;
  }
  const Ran flowpost = run(kFlowpost, {"--check-config"});
  // The run of spaces is part of the expectation: it pins the column where values start, so a
  // change to the padding of names fails here.
  EXPECT_NE(flowpost.out.find("  AuthToken              ********"), std::string::npos)
      << flowpost.out;
  std::istringstream lines(flowpost.out);
  for (std::string line; std::getline(lines, line);) {
    // Position 0 and the two leading spaces keep the MaxConcurrency line from matching, and the
    // trailing space ends the name.
    if (line.find("  Concurrency ") == 0) {
      EXPECT_TRUE(line.ends_with("(config.ini)")) << line;
    }
    if (line.find("  MaxConcurrency ") == 0) {
      EXPECT_TRUE(line.ends_with("(default)")) << line;
    }
  }
  EXPECT_EQ(left_behind(), std::set<std::string>{});
  // The stub would have recorded a request from either program, since its port is the EndPoint of
  // both runs.
  EXPECT_TRUE(stub.requests().empty());
}

// Every key either program reads is shown by one of the two checks: a key added without its
// line in collector/check_config.cc or uploader/check_config.cc fails here.
TEST_F(CheckConfig, EveryKnownKeyIsShownByOneOfTheChecks) {
  // Nothing has to listen on this port, because a check does not connect.
  write_config(good_settings(9));
  // The outputs are joined because some keys belong to one program only; a key shown by either is
  // enough.
  const std::string shown =
      run(kFlowtap, {"--check-config"}).out + run(kFlowpost, {"--check-config"}).out;
  std::vector<std::string_view> keys(std::begin(settings::kKnownKeys),
                                     std::end(settings::kKnownKeys));
  keys.insert(keys.end(), std::begin(settings::kLimitKeys), std::end(settings::kLimitKeys));
  for (std::string_view key : keys) {
    // The newline and two spaces before the key, and the space after it, make this a match of the
    // whole name: "Port" is not satisfied by the SflowPort line, nor "Concurrency" by
    // MaxConcurrency.
    EXPECT_NE(shown.find("\n  " + std::string(key) + " "), std::string::npos)
        << key << " is read by a program and not shown by --check-config";
  }
}

// Whatever config.ini is, both programs end at once with one clear line and status 1, checking
// or starting: never an abort, a hang or a line per byte.
TEST_F(CheckConfig, ASettingsFileThatCannotBeReadIsOneLine) {
  std::string garbage(4096, '\0');
  // A fixed pattern, so every run sees the same bytes. 251 is prime and does not divide 7919, so
  // each stretch of 251 bytes holds every value from 0 to 250 once. The second byte is already
  // 7919 % 251 = 138, a UTF-8 continuation byte with no lead byte before it.
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 7919 % 251);
  // The reason is the system's text for the error, whatever its wording.
  const std::string no_such_file =
      "config.ini cannot be read: " + std::generic_category().message(ENOENT);
  // The long line is the fourth, and its length is the 4 bytes of "k = " plus 10 << 20 = 10485760,
  // which gives the 10485764 in the expected message.
  const std::string long_line =
      "[DEFAULT]\nOrganizationId = 1\nPort = 2\nk = " + std::string(10 << 20, 'x') + "\n";
  // Each case makes config.ini its own way, and the ones that are not regular files would trap a
  // careless reader: opening a FIFO waits for a writer that never comes, and /dev/zero has no end.
  // The pointers in line stay valid because no_such_file outlives the table.
  const struct {
    const char* name;
    std::function<void()> make;
    const char* line;  // after "PROGRAM: error: "
  } cases[] = {
      {"binary garbage", [&] { write_config(garbage); }, "'config.ini' is not valid UTF-8 text"},
      {"a 10 MB line", [&] { write_config(long_line); },
       "config.ini: line 4 is 10485764 bytes long, more than the 65536 a settings line may have"},
      {"missing", [&] { fs::remove_all(config()); }, no_such_file.c_str()},
      {"a directory",
       [&] {
         fs::remove_all(config());
         fs::create_directory(config());
       },
       "config.ini is a directory, not a regular file"},
      {"a FIFO",
       [&] {
         fs::remove_all(config());
         // A failed ASSERT returns from this lambda only, not from the test; the runs that follow
         // still take place.
         ASSERT_EQ(mkfifo(config().c_str(), 0600), 0);
       },
       "config.ini is a FIFO (named pipe), not a regular file"},
      {"a device",
       [&] {
         fs::remove_all(config());
         fs::create_symlink("/dev/zero", config());
       },
       "config.ini is a character device, not a regular file"},
  };
  for (const auto& c : cases) {
    // Made once for four runs, two programs each checking and starting, so none of them may
    // consume or change it.
    c.make();
    for (const fs::path& program : {kFlowtap, kFlowpost}) {
      for (const std::vector<std::string>& args :
           {std::vector<std::string>{"--check-config"}, std::vector<std::string>{}}) {
        SCOPED_TRACE(std::string(c.name) + ", " + program.filename().string() +
                     (args.empty() ? " starting" : " checking"));
        const Ran r = run(program, args);
        EXPECT_EQ(r.status, 1);
        // Compared as a whole, so a second line or any extra text fails as much as a wrong message
        // does.
        EXPECT_EQ(r.err, program.filename().string() + ": error: " + c.line + "\n");
        EXPECT_LT(r.seconds, 5);
      }
    }
  }
  EXPECT_EQ(left_behind(), std::set<std::string>{});
}

// flowpost refuses at start, one line each and status 1, a setting that would fail every
// request later; it opens no store for them.
TEST_F(CheckConfig, FlowpostRefusesSettingsThatCannotWork) {
  test_support::TempDir stub_dir;
  test_support::HttpStub stub(stub_dir.path(), {"200"});
  const std::string base = "[DEFAULT]\nOrganizationId = 42\nPort = 2055\n";
  const std::string endpoint = "EndPoint = http://127.0.0.1:" + std::to_string(stub.port()) + "/\n";
  const std::string token = std::string("AuthToken = ") + kToken + "\n";
  // The target of the KafkaConfigFile case: a path that exists but is not a regular file. It is
  // the one name the final left_behind comparison expects.
  fs::create_directory(dir_.path() / "folder");
  // The lines are listed in the order flowpost prints them. The last case has two faults and
  // expects both, so a bad scheme must not keep the token from being checked. That EndPoint is
  // neither HTTP nor Kafka, and the empty token is reported all the same.
  const struct {
    const char* name;
    std::string settings;
    std::vector<std::string> lines;  // after "flowpost: error: "
  } cases[] = {
      {"another scheme",
       base + "EndPoint = ftp://127.0.0.1/in\n" + token,
       {"EndPoint must be an http://, https://, kafka:// or kafkas:// URL with a host, not "
        "'ftp://127.0.0.1/in'"}},
      {"not a URL",
       base + "EndPoint = not a url\n" + token,
       {"EndPoint must be an http://, https://, kafka:// or kafkas:// URL with a host, not 'not "
        "a url'"}},
      {"empty token",
       base + endpoint + "AuthToken =\n",
       {"AuthToken is empty: an HTTP EndPoint needs the token the service gave you"}},
      {"CaFile missing",
       base + endpoint + token + "CaFile = /nonexistent/ca.pem\n",
       {"CaFile '/nonexistent/ca.pem' cannot be read: " + std::generic_category().message(ENOENT)}},
      {"KafkaConfigFile a folder",
       base + "EndPoint = kafka://127.0.0.1:9/flows\nKafkaConfigFile = " +
           (dir_.path() / "folder").string() + "\n",
       {"KafkaConfigFile '" + (dir_.path() / "folder").string() +
        "' is a directory, not a regular file"}},
      {"two at once",
       base + "EndPoint = ftp://x/\nAuthToken =\n",
       {"EndPoint must be an http://, https://, kafka:// or kafkas:// URL with a host, not "
        "'ftp://x/'",
        "AuthToken is empty: an HTTP EndPoint needs the token the service gave you"}},
  };
  for (const auto& c : cases) {
    write_config(c.settings);
    std::string expected;
    // Every problem carries the program's prefix, so the whole of standard error can be compared
    // in one go.
    for (const std::string& line : c.lines) expected += "flowpost: error: " + line + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"--check-config"}}) {
      SCOPED_TRACE(std::string(c.name) + (args.empty() ? " starting" : " checking"));
      const Ran r = run(kFlowpost, args);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, expected);
      // A refusal prints none of the settings in effect, not even the good ones.
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(left_behind(), std::set<std::string>{"folder"});
  EXPECT_TRUE(stub.requests().empty());
}

// A token that would travel in clear to another machine is said once, and is no problem.
TEST_F(CheckConfig, FlowpostWarnsOfHttpToAnotherMachine) {
  // The address is from a block reserved for documentation. The check does not connect, so nothing
  // needs to answer there.
  write_config(std::string("[DEFAULT]\nOrganizationId = 42\nPort = 2055\n") +
               "EndPoint = http://192.0.2.7:8080/in\nAuthToken = " + kToken + "\n");
  const Ran r = run(kFlowpost, {"--check-config"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Equality with the whole of standard error is what proves that the warning comes once and with
  // nothing beside it, while the status stays 0.
  EXPECT_EQ(r.err,
            "flowpost: warning: EndPoint http://192.0.2.7:8080/in is http:// to 192.0.2.7, not to "
            "this machine: the token and every export travel unencrypted (use https://)\n");
}

// flowtap's check takes the command line of its unit with the settings, and names every problem
// of both.
TEST_F(CheckConfig, FlowtapChecksItsCommandLineToo) {
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = 2055\n");
  // The host comes from the command line and the port from config.ini, and the expected line joins
  // the two, with brackets around the IPv6 address.
  const Ran good = run(kFlowtap, {"--check-config", "--drain-seconds", "25", "--host", "::1"});
  EXPECT_EQ(good.status, 0) << good.err;
  EXPECT_NE(good.out.find("it would listen on [::1]:2055\n"), std::string::npos) << good.out;
  write_config("[DEFAULT]\nOrganizationId = 42\nPort = 2055\nSflowPort = 6343\n");
  const Ran sflow = run(kFlowtap, {"--check-config", "--host", "::1"});
  EXPECT_EQ(sflow.status, 0) << sflow.err;
  EXPECT_NE(sflow.out.find("it would listen on [::1]:2055 and, for sFlow, on [::1]:6343\n"),
            std::string::npos)
      << sflow.out;
  // Some faults show only when both sources are read together: in the fourth case config.ini alone
  // is good, with ports 2055 and 6343, and --port 6343 then replaces the first and makes them
  // clash. In the last case the warning comes before the errors.
  const struct {
    const char* name;
    std::string settings;
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {"port beyond range",
       "[DEFAULT]\nOrganizationId = 1\nPort = 70000\n",
       {},
       "flowtap: error: bind(): port must be 0-65535.\n"},
      {"port not a number",
       "[DEFAULT]\nOrganizationId = 1\nPort = 2055\n",
       {"--port", "x"},
       "flowtap: error: argument --port/-p: invalid int value: 'x'\n"},
      {"SflowPort not a port",
       "[DEFAULT]\nOrganizationId = 1\nPort = 2055\nSflowPort = sflow\n",
       {},
       "flowtap: error: 'SflowPort' must be a port number (0-65535), not 'sflow'\n"},
      {"SflowPort the NetFlow port",
       "[DEFAULT]\nOrganizationId = 1\nPort = 2055\nSflowPort = 6343\n",
       {"--port", "6343"},
       "flowtap: error: 'SflowPort' 6343 is the NetFlow port (Port or --port): one socket cannot "
       "take both\n"},
      {"unknown option",
       "[DEFAULT]\nOrganizationId = 1\nPort = 2055\n",
       {"--bogus"},
       "flowtap: error: unrecognized arguments: --bogus\n"},
      {"every problem",
       "[DEFAULT]\nPort = 2055\nEchoStatements = maybe\nInputQueueMiB = 0\nAllowedExporters = "
       "10.0.0.0/33\nAllowedExporter = 1\n",
       {},
       "flowtap: warning: config.ini: unknown key 'allowedexporter' is ignored (misspelled?)\n"
       "flowtap: error: No option 'OrganizationId' in section 'DEFAULT' of config.ini\n"
       "flowtap: error: 'EchoStatements' must be yes or no, not 'maybe'\n"
       "flowtap: error: config.ini: InputQueueMiB must be a whole number from 1 to 1048576, not "
       "'0'\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(c.settings);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--check-config");
    const Ran r = run(kFlowtap, args);
    EXPECT_EQ(r.status, 1);
    // Only the beginning is compared, so lines after the expected ones are allowed. The last case
    // relies on this freedom: it also sets a /33 network, which its expected text does not
    // mention.
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(left_behind(), std::set<std::string>{});
}

// Two ports of flowtap that would take one socket are refused by the check and at start alike,
// before any is bound: UDP with UDP (Port or --port, SflowPort), TCP with TCP (IpfixTcpPort,
// CollectorMetricsPort) where their addresses meet. A UDP and a TCP port of one number are two
// sockets.
TEST_F(CheckConfig, FlowtapRefusesTwoPortsThatTakeOneSocket) {
  const std::string tcp_clash =
      "'IpfixTcpPort' 19601 is the CollectorMetricsPort too: one TCP port cannot take both";
  const struct {
    const char* name;
    std::string settings;  // after OrganizationId
    std::vector<std::string> args;
    std::string error;  // "": the settings are good
  } cases[] = {
      {"SflowPort the Port",
       "Port = 19601\nSflowPort = 19601\n",
       {},
       "'SflowPort' 19601 is the NetFlow port (Port or --port): one socket cannot take both"},
      {"IpfixTcpPort the metrics port",
       "Port = 2055\nIpfixTcpPort = 19601\nCollectorMetricsPort = 19601\n",
       {},
       tcp_clash},
      {"both on one address",
       "Port = 2055\nIpfixTcpPort = 19601\nCollectorMetricsPort = 19601\n",
       {"--host", "127.0.0.1"},
       tcp_clash},
      {"every IPv4 address and one",
       "Port = 2055\nIpfixTcpPort = 19601\nCollectorMetricsPort = 19601\n",
       {"--host", "0.0.0.0"},
       tcp_clash},
      {"IPv6 and IPv4 loopback",
       "Port = 2055\nIpfixTcpPort = 19601\nCollectorMetricsPort = 19601\n",
       {"--host", "::1"},
       ""},
      {"two IPv4 addresses",
       "Port = 2055\nIpfixTcpPort = 19601\nCollectorMetricsPort = 19601\nMetricsHost = 127.0.0.2\n",
       {"--host", "127.0.0.1"},
       ""},
      {"UDP and TCP of one number", "Port = 19601\nIpfixTcpPort = 19601\n", {}, ""},
      {"sFlow and metrics of one number",
       "Port = 2055\nSflowPort = 19601\nCollectorMetricsPort = 19601\n",
       {},
       ""},
      {"any free ports",
       "Port = 0\nSflowPort = 0\nIpfixTcpPort = 0\nCollectorMetricsPort = 0\n",
       {},
       ""},
  };
  for (const auto& c : cases) {
    write_config("[DEFAULT]\nOrganizationId = 42\n" + c.settings);
    std::vector<std::string> check = c.args;
    // A separate copy of the arguments, because the start below needs them without the option.
    check.insert(check.begin(), "--check-config");
    {
      // The inner block ends this trace before the start, so a failure there is not labelled as
      // checking too.
      SCOPED_TRACE(std::string(c.name) + ", checking");
      const Ran r = run(kFlowtap, check);
      if (c.error.empty()) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("flowtap: the settings are good"), std::string::npos) << r.out;
      } else {
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "flowtap: error: " + c.error + "\n");
      }
    }
    if (c.error.empty()) continue;  // a start would bind them
    SCOPED_TRACE(std::string(c.name) + ", starting");
    const Ran r = run(kFlowtap, c.args);
    EXPECT_EQ(r.status, 1);
    // The same text as from the check, which holds the two paths to one set of rules.
    EXPECT_EQ(r.err, "flowtap: error: " + c.error + "\n");
  }
  EXPECT_EQ(left_behind(), std::set<std::string>{});
}

}  // namespace
