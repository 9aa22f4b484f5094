/*
 * Runs small INI texts through the parser and checks what a lookup returns or which error text it
 * raises, then does the same for the two settings readers built on it. The cases sit in tables: a
 * loop parses each row's own text, and SCOPED_TRACE puts the row's name into the report. The
 * checks are of the non-fatal EXPECT kind, so a mismatch in one row does not stop the rows after
 * it. Errors are matched by a part of their message, which leaves the rest of the wording free to
 * change.
 */
#include "settings/ini_file.h"

#include <gtest/gtest.h>

#include <optional>

#include "settings/settings.h"

namespace settings {
namespace {

using namespace std::string_literals;

// One text and one lookup in its DEFAULT section. `value` also picks the branch of the loop: the
// result must equal it, or a SettingsError containing `error_part` must come.
struct LookupCase {
  const char* name;
  std::string text;
  const char* key;
  std::optional<std::string> value;  // nullopt: the lookup fails
  const char* error_part = "";       // a part of the failure's text
};

TEST(IniFile, LookupsFollowTheFileRules) {
  // In "continuation", the indented lines join the value without their indentation, the blank line
  // between them is kept and the trailing ones are dropped. A line continues an entry only when
  // indented deeper than the entry's name: "  Port=1" below "  k = a" has the same depth and
  // starts a new entry. In "nested reference", a takes b, b takes c, and "%%" becomes "%" on the
  // way, giving "z%".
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
    // Parsed outside the try, as rows that expect a failed lookup must still parse: "k = 5%" is
    // accepted here and fails only in get().
    const IniFile file = IniFile::parse(c.text, "config.ini");
    // Tests whether a value is expected, not what it is, so the "empty value" row is compared too.
    if (c.value) {
      EXPECT_EQ(file.get("DEFAULT", c.key), *c.value);
    } else {
      try {
        file.get("DEFAULT", c.key);
        // Records the failure without throwing, so the handler below cannot mistake it for the
        // expected error.
        ADD_FAILURE() << "lookup succeeded";
      } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(c.error_part), std::string::npos) << e.what();
      }
    }
  }
}

// No expected value here: each row must already fail in parse().
struct ReadErrorCase {
  const char* name;
  std::string text;
  const char* error_part;
};

TEST(IniFile, MalformedFilesStopTheRead) {
  const ReadErrorCase cases[] = {
      {"entry before header", "Port=1\n[DEFAULT]\n", "no section headers"},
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

TEST(IniFile, MissingFileReadsAsEmpty) {
  const IniFile file = IniFile::read("/nonexistent/dir/config.ini");
  EXPECT_FALSE(file.has("DEFAULT", "Port"));
}

TEST(Settings, KeysAreLookedUpInProgramOrder) {
  // This file lacks both EndPoint and AuthToken. The uploader's error must name EndPoint, which
  // shows that it is looked up before the token.
  const IniFile collector_only = IniFile::parse("[DEFAULT]\nOrganizationId=42\nPort=2055\n", "c");
  EXPECT_EQ(read_collector_settings(collector_only).port, "2055");
  try {
    read_uploader_settings(collector_only);
    ADD_FAILURE() << "uploader accepted a file without EndPoint";
  } catch (const SettingsError& e) {
    EXPECT_NE(std::string(e.what()).find("'EndPoint'"), std::string::npos);
  }
  // Has what the uploader needs except Port, so the error comes from the collector's part of the
  // read.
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
    // The two required keys come first, since the reader would otherwise throw before it reaches
    // the flag.
    const IniFile file = IniFile::parse("[DEFAULT]\nOrganizationId=1\nPort=2\n"s + line, "c");
    EXPECT_EQ(read_collector_settings(file).echo_statements, echo);
  }
  // A key that is present with nothing behind it is an error, not the default. "no # x" fails
  // because the parser keeps the text behind a value.
  for (const char* line :
       {"EchoStatements =\n", "EchoStatements = nope\n", "EchoStatements = no # x\n"}) {
    SCOPED_TRACE(line);
    const IniFile file = IniFile::parse("[DEFAULT]\nOrganizationId=1\nPort=2\n"s + line, "c");
    EXPECT_THROW(read_collector_settings(file), SettingsError);
  }
}

}  // namespace
}  // namespace settings
