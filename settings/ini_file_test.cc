/*
 * Pins down which INI texts are accepted, what a lookup returns and how failures are worded, then
 * how the typed settings are read from a parsed file. The IniFile tests run over tables of cases,
 * with SCOPED_TRACE naming the case that fails. Faults in the form of a file must surface from
 * parse or read, while an absent key or a bad "%" must surface only from get. The Settings tests
 * parse short texts and pass them to the readers, which either collect problems in a Problems list
 * or throw the first one.
 */
#include "settings/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "settings/settings.h"
#include "settings/settings_file.h"
#include "tests/support/temp_dir.h"

namespace settings {
namespace {

using namespace std::string_literals;

// One text and one lookup in its DEFAULT section. A set value selects the comparison of results;
// nullopt selects the branch that expects a SettingsError containing error_part.
struct LookupCase {
  const char* name;
  std::string text;
  const char* key;
  std::optional<std::string> value;  // nullopt: the lookup fails
  const char* error_part = "";       // a part of the failure's text
};

TEST(IniFile, LookupsFollowTheFileRules) {
  // Two cases worth tracing: in "continuation" the indented lines join the value with newlines and
  // the blank line between them stays, but the blank lines before Port are dropped. In "nested
  // reference" a becomes %(b)s, b becomes %(c)s%%, and c is z, so the result is "z%".
  const LookupCase cases[] = {
      {"plain", "[DEFAULT]\nPort = 2055\n", "Port", "2055"},
      {"colon separator", "[DEFAULT]\nPort: 2055\n", "Port", "2055"},
      {"name up to first separator", "[DEFAULT]\na:b=c\n", "a", "b=c"},
      {"empty value", "[DEFAULT]\nOrganizationId =\n", "OrganizationId", ""},
      {"name case ignored", "[DEFAULT]\nPORT=1\n", "Port", "1"},
      {"CR LF", "[DEFAULT]\r\nPort = 7\r\nOrganizationId=3\r\n", "OrganizationId", "3"},
      {"byte order mark", "\xEF\xBB\xBF[DEFAULT]\nPort = 7\n", "Port", "7"},
      {"no comment behind value", "[DEFAULT]\nPort = 2055 # x\n", "Port", "2055 # x"},
      {"quotes kept", "[DEFAULT]\nPort = \"2055\"\n", "Port", "\"2055\""},
      {"comment lines", "# a\n[DEFAULT]\n ; b\nPort=1\n  # c\n", "Port", "1"},
      {"text after header ignored", "[DEFAULT] junk\nPort=1\n", "Port", "1"},
      {"section names keep case", "[default]\nPort=1\n", "Port", std::nullopt, "'Port'"},
      {"other section not read", "[DEFAULT]\n[x]\nPort=1\n", "Port", std::nullopt, "'Port'"},
      {"DEFAULT merged", "[DEFAULT]\na=1\n[x]\nb=2\n[DEFAULT]\nPort=9\n", "Port", "9"},
      {"continuation", "[DEFAULT]\nk = a\n  b\n\n  c\n\n\nPort=1\n", "k", "a\nb\n\nc"},
      {"continuation of deeper entry", "[DEFAULT]\n  k = a\n  Port=1\n", "Port", "1"},
      {"percent percent", "[DEFAULT]\nk = 50%%\n", "k", "50%"},
      {"reference", "[DEFAULT]\nPort=2055\nOrganizationId=%(port)s-x\n", "OrganizationId",
       "2055-x"},
      {"nested reference", "[DEFAULT]\na=%(b)s\nb=%(c)s%%\nc=z\n", "a", "z%"},
      {"lone percent", "[DEFAULT]\nk = 5%\n", "k", std::nullopt, "'%'"},
      {"missing reference", "[DEFAULT]\nk = %(nope)s\n", "k", std::nullopt, "'nope'"},
      {"circular reference", "[DEFAULT]\na=%(b)s\nb=%(a)s\n", "a", std::nullopt, "Recursion"},
      {"stray percent elsewhere harmless", "[DEFAULT]\nk=1\nz=%\n", "k", "1"},
      {"missing file content", "", "OrganizationId", std::nullopt, "'OrganizationId'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parsing stands outside the try below, so a text that fails to parse is not mistaken for the
    // failed lookup a case expects.
    const IniFile file = IniFile::parse(c.text, "config.ini");
    if (c.value) {
      EXPECT_EQ(file.get("DEFAULT", c.key), *c.value);
    } else {
      try {
        file.get("DEFAULT", c.key);
        // Reached only when get returns. ADD_FAILURE records the failure without leaving the test,
        // so the remaining cases still run.
        ADD_FAILURE() << "lookup succeeded";
      } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
      }
    }
  }
}

// A text that parse itself must refuse, before any lookup; error_part is the piece of the message
// that matters, often the line number.
struct ReadErrorCase {
  const char* name;
  std::string text;
  const char* error_part;
};

TEST(IniFile, MalformedFilesStopTheRead) {
  const ReadErrorCase cases[] = {
      {"entry before header", "Port=1\n[DEFAULT]\n", "line 1: no [section] header before 'Port=1'"},
      {"duplicate entry", "[DEFAULT]\nPort=1\nPort=1\n", "[line 3]: option 'port'"},
      {"duplicate in other case", "[DEFAULT]\nPort=1\nport=2\n", "option 'port'"},
      {"duplicate across DEFAULT headers", "[DEFAULT]\nPort=1\n[DEFAULT]\nport=1\n", "[line 4]"},
      {"duplicate section", "[a]\n[a]\n", "section 'a' already exists"},
      {"not an entry", "[DEFAULT]\nPort=1\njunk\nx\n= 3\n",
       "parsing errors: 'config.ini'\n\t[line 3]: 'junk'\n\t[line 4]: 'x'\n\t[line 5]: '= 3'"},
      {"invalid text", "[DEFAULT]\nPort=\xff\n", "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      IniFile::parse(c.text, "config.ini");
      ADD_FAILURE() << "read succeeded";
    } catch (const SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
    }
  }
}

// Only a regular file is read: a directory, a FIFO (which would block the read) or a device
// is refused with a message naming what it is, as is a file that is missing or too large.
TEST(IniFile, OnlyARegularFileOfBoundedSizeIsRead) {
  test_support::TempDir dir;
  const std::filesystem::path good = dir.path() / "good.ini";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(good) << "[DEFAULT]\nPort = 2055\n";
  std::filesystem::create_directory(dir.path() / "folder.ini");
  // ASSERT rather than EXPECT: without the FIFO its case below would prove nothing.
  ASSERT_EQ(mkfifo((dir.path() / "fifo.ini").c_str(), 0600), 0);
  // Reading through the link must give the target's content, so the kind of file is judged after
  // the link is followed.
  std::filesystem::create_symlink(good, dir.path() / "link.ini");
  {
    // Sparse: one byte over the most a settings file may hold.
    std::ofstream big(dir.path() / "big.ini");
    // Offsets start at 0, so a byte put at offset kMaxSettingsBytes makes the size
    // kMaxSettingsBytes + 1. The enclosing block closes the stream, so the byte is on file before
    // the read.
    big.seekp(static_cast<std::streamoff>(kMaxSettingsBytes));
    big.put('x');
  }
  // The reason is the system's text for the error, whatever its wording.
  const std::string no_such_file = "cannot be read: " + std::generic_category().message(ENOENT);
  // The error pointer may point into no_such_file, which therefore has to outlive the loop over
  // the cases.
  const struct {
    std::string path;
    const char* error;  // nullptr: read
  } cases[] = {
      {good.string(), nullptr},
      {(dir.path() / "link.ini").string(), nullptr},
      {(dir.path() / "missing.ini").string(), no_such_file.c_str()},
      {(dir.path() / "folder.ini").string(), "is a directory, not a regular file"},
      {(dir.path() / "fifo.ini").string(), "is a FIFO (named pipe), not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
      {(dir.path() / "big.ini").string(), "is larger than the 64 MiB a settings file may be"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.error == nullptr) {
      EXPECT_EQ(IniFile::read(c.path).get("DEFAULT", "Port"), "2055");
      continue;
    }
    try {
      IniFile::read(c.path);
      ADD_FAILURE() << "read succeeded";
    } catch (const SettingsError& e) {
      // The whole message is compared: the path as given, a space, then the reason.
      EXPECT_EQ(std::string(e.what()), c.path + " " + c.error);
    }
  }
}

// A file of garbage gives a message of a few lines: a line too long is named by its number, the
// lines that are no entries are named up to five, shortened and with their control characters
// shown as escapes, and the rest counted.
TEST(IniFile, GarbageGivesAShortMessage) {
  std::string junk = "[DEFAULT]\n";
  for (int i = 0; i < 2000; ++i) junk += "junk \x1b[2J\x01 " + std::to_string(i) + "\n";
  // "k = " adds 4 bytes to the 65536 of kMaxLineBytes, giving the 65540 in the expected message;
  // the line break is not counted.
  const std::string long_line = "[DEFAULT]\nPort=1\nk = " + std::string(kMaxLineBytes, 'a') + "\n";
  // 200 characters are well past the 80 that a message quotes before it puts "...".
  const std::string long_junk = "[DEFAULT]\n" + std::string(200, 'z') + "\n";
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } cases[] = {
      {"many bad lines", junk,
       "Source contains parsing errors: 'config.ini'\n\t[line 2]: 'junk \\x1b[2J\\x01 0'\n\t[line "
       "3]: 'junk \\x1b[2J\\x01 1'\n\t[line 4]: 'junk \\x1b[2J\\x01 2'\n\t[line 5]: 'junk "
       "\\x1b[2J\\x01 3'\n\t[line 6]: 'junk \\x1b[2J\\x01 4'\n\t(and 1995 more lines)"},
      {"long bad line", long_junk,
       "Source contains parsing errors: 'config.ini'\n\t[line 2]: '" + std::string(80, 'z') +
           "...'"},
      {"control characters before any header", "\n garbage\x1b[31mRED\r\n[DEFAULT]\n",
       "config.ini: line 2: no [section] header before ' garbage\\x1b[31mRED'"},
      {"long line before any header", std::string(60000, 'g') + "\n[DEFAULT]\n",
       "config.ini: line 1: no [section] header before '" + std::string(80, 'g') + "...'"},
      {"line too long", long_line,
       "config.ini: line 3 is 65540 bytes long, more than the 65536 a settings line may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      IniFile::parse(c.text, "config.ini");
      ADD_FAILURE() << "read succeeded";
    } catch (const SettingsError& e) {
      // Compared in full, unlike the partial matches above, because the length and the escaping of
      // the message are what is tested.
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

// Every problem of the file is named, in the programs' order, not only the first.
TEST(Settings, EveryProblemIsNamed) {
  // The entries stand in another order than the readers look them up: StatsSeconds precedes
  // CollectorMetricsPort here but follows it in the expected list. OrganizationId is left out, and
  // Port is valid, so it adds no line.
  const IniFile file = IniFile::parse(
      "[DEFAULT]\nPort = 1\nEchoStatements = maybe\nMetricsHost = localhost\n"
      "StatsSeconds = -1\nCollectorMetricsPort = 70000\n",
      "config.ini");
  Problems problems;
  read_collector_settings(file, problems);
  const std::vector<std::string> expected = {
      "No option 'OrganizationId' in section 'DEFAULT' of config.ini",
      "'EchoStatements' must be yes or no, not 'maybe'",
      "'CollectorMetricsPort' must be a port number (0-65535), not '70000'",
      "'MetricsHost' must be a numeric IPv4 or IPv6 address, not 'localhost'",
      "'StatsSeconds' must be a number of seconds, not '-1'",
  };
  EXPECT_EQ(problems.lines(), expected);
  // The overload without a Problems list must refuse the same file by throwing.
  EXPECT_THROW(read_collector_settings(file), SettingsError);
  // Loopback and wildcard addresses of both families pass, and the text is stored as it was
  // written.
  for (const char* host : {"127.0.0.1", "::1", "0.0.0.0", "::"}) {
    SCOPED_TRACE(host);
    const IniFile ok = IniFile::parse(
        "[DEFAULT]\nOrganizationId=1\nPort=2\nMetricsHost=" + std::string(host) + "\n", "c");
    EXPECT_EQ(read_collector_settings(ok).metrics_host, host);
  }
}

// The uploader reads the collector's keys first and then its own. With EndPoint and AuthToken both
// absent, the error has to name EndPoint, the earlier of the two.
TEST(Settings, KeysAreLookedUpInProgramOrder) {
  const IniFile collector_only = IniFile::parse("[DEFAULT]\nOrganizationId=42\nPort=2055\n", "c");
  EXPECT_EQ(read_collector_settings(collector_only).port, "2055");
  try {
    read_uploader_settings(collector_only);
    ADD_FAILURE() << "uploader accepted a file without EndPoint";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("'EndPoint'"), std::string::npos);
  }
  // Port is needed by the uploader too, although its own keys are complete here.
  const IniFile no_port =
      IniFile::parse("[DEFAULT]\nOrganizationId=1\nEndPoint=x\nAuthToken=t\n", "c");
  EXPECT_THROW(read_uploader_settings(no_port), SettingsError);
  const IniFile full = IniFile::parse(
      "[DEFAULT]\nOrganizationId=1\nPort=2\nEndPoint=https://h/\nAuthToken=t\nCaFile=/ca.pem\n",
      "c");
  const Settings s = read_uploader_settings(full);
  EXPECT_EQ(s.end_point, "https://h/");
  EXPECT_EQ(s.auth_token, "t");
  EXPECT_EQ(s.ca_file, "/ca.pem");
}

TEST(Settings, EchoStatementsIsAFlagThatDefaultsToOn) {
  // The empty line leaves the entry out, which is the only way to get the default. The letter case
  // of both name and value is ignored.
  const std::pair<const char*, bool> accepted[] = {
      {"", true},
      {"EchoStatements = yes\n", true},
      {"echostatements=TRUE\n", true},
      {"EchoStatements = on\n", true},
      {"EchoStatements = 1\n", true},
      {"EchoStatements = no\n", false},
      {"EchoStatements = False\n", false},
      {"EchoStatements = OFF\n", false},
      {"EchoStatements = 0\n", false},
  };
  for (const auto& [line, echo] : accepted) {
    SCOPED_TRACE(line);
    // The s suffix makes the literal a std::string, so that + can append the char pointer.
    const IniFile file = IniFile::parse("[DEFAULT]\nOrganizationId=1\nPort=2\n"s + line, "c");
    EXPECT_EQ(read_collector_settings(file).echo_statements, echo);
  }
  // An entry that is present but empty is an error, not the default. "no # x" fails because text
  // behind a value belongs to the value.
  for (const char* line :
       {"EchoStatements =\n", "EchoStatements = nope\n", "EchoStatements = no # x\n"}) {
    SCOPED_TRACE(line);
    const IniFile file = IniFile::parse("[DEFAULT]\nOrganizationId=1\nPort=2\n"s + line, "c");
    EXPECT_THROW(read_collector_settings(file), SettingsError);
  }
}

}  // namespace
}  // namespace settings
