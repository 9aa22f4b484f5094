/*
 * Checks parse_command_line() through tables of argument lists: forms it accepts, errors with
 * their text, the drain time and the help. Table rows run in a loop under a SCOPED_TRACE, which
 * names the arguments of a failing row. The ASSERT on the exit status leaves the test at the first
 * row that ends otherwise, while a failed EXPECT lets the remaining rows run.
 */
#include "collector/command_line.h"

#include <gtest/gtest.h>

namespace collector {
namespace {

// Rows are filled by position, so one that sets quiet must spell out host, debug and file before
// it. The defaults equal the parser's own, so a row also checks that options it does not name were
// left alone.
struct AcceptCase {
  std::vector<std::string> args;
  std::string port_setting;
  std::int64_t port;
  std::string host = "::";
  bool debug = false;
  std::optional<std::string> file = std::nullopt;
  bool quiet = false;
};

TEST(CommandLine, AcceptedForms) {
  // The rows differ in how a value is attached (after =, as the next word, in the same word), in
  // prefixes such as --po, and in repeats, where the last one wins. "not a number" passes beside
  // --port because the setting is converted only without that option.
  const AcceptCase cases[] = {
      {{}, "2055", 2055},
      {{}, " +2055 ", 2055},
      {{"--port=9995"}, "2055", 9995},
      {{"--port", "9995"}, "2055", 9995},
      {{"-p9995"}, "2055", 9995},
      {{"-p", "9995"}, "2055", 9995},
      {{"--po", "1"}, "2055", 1},
      {{"-p", "-5"}, "2055", -5},
      {{"-p", "1", "--port", "2"}, "2055", 2},
      {{"--port", "9995"}, "not a number", 9995},
      {{"--host", "127.0.0.1", "--deb"}, "1", 1, "127.0.0.1", true},
      {{"--ho=::1", "-D"}, "1", 1, "::1", true},
      {{"-o", "out.json"}, "1", 1, "::", false, "out.json"},
      {{"--fi=x", "--file", "y"}, "1", 1, "::", false, "y"},
      {{"-Dp7"}, "1", 7, "::", true},
      {{"--quiet"}, "1", 1, "::", false, std::nullopt, true},
      {{"--qu", "-D"}, "1", 1, "::", true, std::nullopt, true},
      {{"-qDp8"}, "1", 8, "::", true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLineResult r = parse_command_line(c.args, c.port_setting);
    ASSERT_FALSE(r.exit_status) << r.stderr_text;
    EXPECT_EQ(r.options.port, c.port);
    EXPECT_EQ(r.options.host, c.host);
    EXPECT_EQ(r.options.debug, c.debug);
    EXPECT_EQ(r.options.output_file, c.file);
    EXPECT_EQ(r.options.quiet, c.quiet);
  }
}

struct RejectCase {
  std::vector<std::string> args;
  std::string port_setting;
  std::string error_line;
};

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  // Some rows carry only the end of the message, since it is searched for and not compared whole.
  // "-1" reaches the check of seconds because it counts as a value word, whereas --debug after
  // --file does not.
  const RejectCase cases[] = {
      {{}, "2055.5", "flowtap: error: argument --port/-p: invalid int value: '2055.5'"},
      {{}, "\"2055\"", "flowtap: error: argument --port/-p: invalid int value: '\"2055\"'"},
      {{}, "2055 # comment", "invalid int value: '2055 # comment'"},
      {{"--port", "x1"}, "2055", "invalid int value: 'x1'"},
      {{"--port"}, "2055", "argument --port/-p: expected one argument"},
      {{"-o"}, "2055", "argument --file/-o: expected one argument"},
      {{"--file", "--debug"}, "2055", "argument --file/-o: expected one argument"},
      {{"--h"}, "2055", "ambiguous option: --h could match --help, --host"},
      {{"--bogus"}, "2055", "unrecognized arguments: --bogus"},
      {{"extra"}, "2055", "unrecognized arguments: extra"},
      {{"-x"}, "2055", "unrecognized arguments: -x"},
      {{"--drain-seconds", "-1"}, "2055", "argument --drain-seconds: invalid seconds value: '-1'"},
      {{"--drain=soon"}, "2055", "argument --drain-seconds: invalid seconds value: 'soon'"},
      {{"--drain-seconds", "nan"}, "2055", "invalid seconds value: 'nan'"},
      {{"--stats-seconds", "-5"}, "2055", "argument --stats-seconds: invalid seconds value: '-5'"},
      {{"--stats=often"}, "2055", "argument --stats-seconds: invalid seconds value: 'often'"},
      {{"--quiet=yes"}, "2055", "argument --quiet/-q: ignored explicit argument 'yes'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLineResult r = parse_command_line(c.args, c.port_setting);
    ASSERT_EQ(r.exit_status, 2);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(r.stderr_text.rfind("usage: flowtap [-h]", 0), 0u) << r.stderr_text;
    EXPECT_NE(r.stderr_text.find(c.error_line), std::string::npos) << r.stderr_text;
    EXPECT_TRUE(r.stdout_text.empty());
  }
}

TEST(CommandLine, DrainSeconds) {
  // The first row pins the default of 10. " 30 " passes because stod skips blanks before the
  // number and seconds_value() those after it.
  const std::pair<std::vector<std::string>, double> cases[] = {{{}, 10},
                                                               {{"--drain-seconds", "2.5"}, 2.5},
                                                               {{"--drain=0"}, 0},
                                                               {{"--drain-seconds", " 30 "}, 30}};
  for (const auto& [args, seconds] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const CommandLineResult r = parse_command_line(args, "2055");
    ASSERT_FALSE(r.exit_status) << r.stderr_text;
    EXPECT_EQ(r.options.drain_seconds, seconds);
  }
}

TEST(CommandLine, HelpWinsOverABadPortSetting) {
  // The setting would be a usage error by itself, so status 0 shows that the help returns before
  // it is converted. In -Dh the debug flag is applied first and the cluster goes on to h.
  for (const auto& args : {std::vector<std::string>{"-h"}, {"--help"}, {"--he"}, {"-Dh"}}) {
    const CommandLineResult r = parse_command_line(args, "not a number");
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.stdout_text.find("A sample netflow collector."), std::string::npos);
    EXPECT_NE(r.stdout_text.find("--port PORT, -p PORT  collector listener port"),
              std::string::npos);
    EXPECT_TRUE(r.stderr_text.empty());
  }
}

}  // namespace
}  // namespace collector
