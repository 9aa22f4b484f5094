#include "uploader/flowpost_settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "tests/support/http_stub.h"
#include "tests/support/temp_dir.h"
#include "transport/endpoint_url.h"
#include "uploader/check_config.h"

namespace uploader {
namespace {

struct Read {
  std::vector<std::string> problems;
  std::vector<std::string> warnings;
  FlowpostSettings settings;
};

class FlowpostSettingsTest : public ::testing::Test {
 protected:
  Read read(const std::string& lines) {
    const std::filesystem::path file = dir_.path() / "config.ini";
    std::ofstream(file) << "[DEFAULT]\nOrganizationId = 42\nPort = 2055\n" << lines;
    settings::Problems problems;
    Read r;
    r.settings = read_flowpost_settings(file.string(), problems);
    r.problems = problems.lines();
    r.warnings = r.settings.warnings;
    return r;
  }
  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  test_support::TempDir dir_;
};

// A setting that cannot work is a problem at start, not a failure of every request later; a
// token that would travel in clear to another machine is a warning.
TEST_F(FlowpostSettingsTest, EndPointTokenAndFilesAreCheckedAtStart) {
  std::filesystem::create_directory(dir_.path() / "folder");
  test_support::make_test_certificates(dir_.path());
  std::ofstream(dir_.path() / "no-ca.pem") << "-----BEGIN CERTIFICATE-----\n";
  std::ofstream(dir_.path() / "kafka.properties") << "# SASL\nsasl.username = u\n";
  std::ofstream(dir_.path() / "bad.properties") << "sasl.username\n";
  // The reason is the system's text for the error, whatever its wording.
  const std::string no_such_file =
      "none.pem' cannot be read: " + std::generic_category().message(ENOENT);
  const std::string token = "AuthToken = t\n";
  const struct {
    const char* name;
    std::string lines;
    const char* problem;  // a part of the only problem; nullptr: none
    const char* warning;  // a part of the only warning; nullptr: none
  } cases[] = {
      {"https", "EndPoint = https://collector.example/in\n" + token, nullptr, nullptr},
      {"http to loopback", "EndPoint = http://127.0.0.9:8080/in\n" + token, nullptr, nullptr},
      {"http to localhost", "EndPoint = http://localhost/in\n" + token, nullptr, nullptr},
      {"http to ::1", "EndPoint = http://[::1]:8080/in\n" + token, nullptr, nullptr},
      {"http to another host", "EndPoint = http://192.0.2.7/in\n" + token, nullptr,
       "EndPoint http://192.0.2.7/in is http:// to 192.0.2.7, not to this machine: the token and "
       "every export travel unencrypted (use https://)"},
      {"another scheme", "EndPoint = ftp://collector.example/in\n" + token,
       "EndPoint must be an http://, https://, kafka:// or kafkas:// URL with a host, not "
       "'ftp://collector.example/in'",
       nullptr},
      {"not a URL", "EndPoint = not a url\n" + token, "URL with a host, not 'not a url'", nullptr},
      {"no host", "EndPoint = https://:443/in\n" + token, "URL with a host", nullptr},
      {"blank in host", "EndPoint = https://collector example/in\n" + token, "URL with a host",
       nullptr},
      {"empty", "EndPoint =\n" + token, "URL with a host, not ''", nullptr},
      {"credentials masked", "EndPoint = gopher://user:hunter2@collector.example/\n" + token,
       "not 'gopher://********@collector.example/'", nullptr},
      {"empty token", "EndPoint = https://collector.example/in\nAuthToken =\n",
       "AuthToken is empty: an HTTP EndPoint needs the token the service gave you", nullptr},
      {"Kafka without token", "EndPoint = kafka://127.0.0.1:9092/flows\n", nullptr, nullptr},
      {"Kafka broker without port", "EndPoint = kafka://127.0.0.1/flows\n",
       "broker '127.0.0.1' is not HOST:PORT", nullptr},
      {"CaFile", "EndPoint = https://c.example/\n" + token + "CaFile = " + path("ca.pem") + "\n",
       nullptr, nullptr},
      {"CaFile of no certificate",
       "EndPoint = https://c.example/\n" + token + "CaFile = " + path("no-ca.pem") + "\n",
       "no-ca.pem' holds no PEM certificate", nullptr},
      {"CaFile missing",
       "EndPoint = https://c.example/\n" + token + "CaFile = " + path("none.pem") + "\n",
       no_such_file.c_str(), nullptr},
      {"CaFile a folder",
       "EndPoint = https://c.example/\n" + token + "CaFile = " + path("folder") + "\n",
       "folder' is a directory, not a regular file", nullptr},
      {"KafkaConfigFile",
       "EndPoint = kafka://127.0.0.1:9092/flows\nKafkaConfigFile = " + path("kafka.properties") +
           "\n",
       nullptr, nullptr},
      {"KafkaConfigFile missing",
       "EndPoint = kafka://127.0.0.1:9092/flows\nKafkaConfigFile = " + path("no.properties") + "\n",
       "KafkaConfigFile '", nullptr},
      {"KafkaConfigFile of another form",
       "EndPoint = kafka://127.0.0.1:9092/flows\nKafkaConfigFile = " + path("bad.properties") +
           "\n",
       "line 1: not \"property = value\"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.lines);
    if (c.problem == nullptr) {
      EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    } else {
      ASSERT_EQ(r.problems.size(), 1u);
      EXPECT_NE(r.problems[0].find(c.problem), std::string::npos) << r.problems[0];
      EXPECT_EQ(r.problems[0].find("hunter2"), std::string::npos);
    }
    if (c.warning == nullptr) {
      EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    } else {
      ASSERT_EQ(r.warnings.size(), 1u);
      EXPECT_EQ(r.warnings[0], c.warning);
    }
  }
}

// A proxy and a client certificate are checked at start: the URL's form, the files, the key's
// mode (others may not read it), PEM, and that the key is the certificate's.
TEST_F(FlowpostSettingsTest, ProxyAndClientCertificateAreCheckedAtStart) {
  test_support::make_test_certificates(dir_.path());
  const std::filesystem::path shared_key = dir_.path() / "shared.key";
  std::filesystem::copy_file(dir_.path() / "client.key", shared_key);
  std::filesystem::permissions(shared_key, std::filesystem::perms(0644));
  const std::filesystem::path group_key = dir_.path() / "group.key";
  std::filesystem::copy_file(dir_.path() / "client.key", group_key);
  std::filesystem::permissions(group_key, std::filesystem::perms(0640));
  {
    std::ofstream both(dir_.path() / "both.pem");
    both << std::ifstream(dir_.path() / "client.pem").rdbuf()
         << std::ifstream(dir_.path() / "client.key").rdbuf();
  }
  std::filesystem::permissions(dir_.path() / "both.pem", std::filesystem::perms(0600));
  std::ofstream(dir_.path() / "kafka-ssl.properties")
      << "ssl.certificate.location = " << path("client.pem")
      << "\nssl.key.location = " << shared_key.string() << "\n";
  const auto properties = [&](const char* name, const std::string& text, unsigned mode) {
    std::ofstream(dir_.path() / name) << text;
    std::filesystem::permissions(dir_.path() / name, std::filesystem::perms(mode));
    return "KafkaConfigFile = " + path(name) + "\n";
  };
  const std::string keystore =
      properties("keystore.properties", "ssl.keystore.location = " + shared_key.string(), 0600);
  const std::string inline_key =
      properties("inline.properties", "ssl.key.pem = -----BEGIN PRIVATE KEY-----", 0644);
  const std::string own_inline_key =
      properties("own-inline.properties", "ssl.key.pem = -----BEGIN PRIVATE KEY-----", 0600);
  const std::string password = properties("sasl.properties", "sasl.password = pw", 0644);
  const std::string http = "EndPoint = https://c.example/\nAuthToken = t\n";
  const std::string kafka = "EndPoint = kafkas://127.0.0.1:9093/flows\n";
  const auto cert = [&](const char* c, const char* k) {
    return "ClientCertFile = " + path(c) + "\n" + (*k ? "ClientKeyFile = " + path(k) + "\n" : "");
  };
  const struct {
    const char* name;
    std::string lines;
    std::string problem;       // the only problem; "": none
    std::string warning = "";  // the only warning; "": none
  } cases[] = {
      {"proxy", http + "Proxy = http://user:pw@127.0.0.1:3128\nNoProxy = localhost\n", ""},
      {"https proxy", http + "Proxy = https://proxy.example\n", ""},
      {"proxy of another scheme", http + "Proxy = socks5://user:pw@127.0.0.1:1080\n",
       "Proxy must be an http:// or https:// URL with a host, not "
       "'socks5://********@127.0.0.1:1080'"},
      {"certificate and key", http + cert("client.pem", "client.key"), ""},
      {"key readable by the group", http + cert("client.pem", "group.key"), ""},
      {"key in the certificate's file", http + cert("both.pem", ""), ""},
      {"key readable by others", http + cert("client.pem", "shared.key"),
       "ClientKeyFile '" + shared_key.string() +
           "' holds a private key that other users can read (mode 0644): chmod o-rw '" +
           shared_key.string() + "'"},
      {"key of another certificate", http + cert("server.pem", "client.key"),
       "ClientKeyFile '" + path("client.key") +
           "' is not the private key of the certificate in ClientCertFile '" + path("server.pem") +
           "'"},
      {"certificate without its key", http + cert("client.pem", ""),
       "ClientCertFile '" + path("client.pem") +
           "' holds no PEM private key, or one encrypted with a passphrase (which flowpost "
           "cannot be given)"},
      {"a key for a certificate", http + cert("client.key", "client.key"),
       "ClientCertFile '" + path("client.key") + "' holds no PEM certificate"},
      {"missing certificate", http + cert("none.pem", "client.key"),
       "ClientCertFile '" + path("none.pem") +
           "' cannot be read: " + std::generic_category().message(ENOENT)},
      {"key alone", http + "ClientKeyFile = " + path("client.key") + "\n",
       "ClientKeyFile is set without ClientCertFile, the certificate it is the key of"},
      {"Kafka ignores the proxy", kafka + "Proxy = http://127.0.0.1:3128\n", "",
       "Proxy and NoProxy are for an HTTP EndPoint: Kafka's connections do not use them"},
      {"Kafka's certificate is a property", kafka + cert("client.pem", "client.key"), "",
       "ClientCertFile and ClientKeyFile are for an HTTP EndPoint: for Kafka, set "
       "ssl.certificate.location and ssl.key.location in KafkaConfigFile"},
      {"Kafka's key readable by others",
       kafka + "KafkaConfigFile = " + path("kafka-ssl.properties") + "\n",
       "KafkaConfigFile's ssl.key.location '" + shared_key.string() +
           "' holds a private key that other users can read (mode 0644): chmod o-rw '" +
           shared_key.string() + "'"},
      {"Kafka's keystore readable by others", kafka + keystore,
       "KafkaConfigFile's ssl.keystore.location '" + shared_key.string() +
           "' holds a private key that other users can read (mode 0644): chmod o-rw '" +
           shared_key.string() + "'"},
      {"Kafka's key written in a file others can read", kafka + inline_key,
       "KafkaConfigFile '" + path("inline.properties") +
           "' holds a private key (ssl.key.pem) that other users can read: chmod o-rw '" +
           path("inline.properties") + "'"},
      {"Kafka's key written in its owner's file", kafka + own_inline_key, ""},
      {"Kafka's password in a file others can read", kafka + password, "",
       "KafkaConfigFile '" + path("sasl.properties") +
           "' holds a password (sasl.password) that other users can read: chmod o-rw '" +
           path("sasl.properties") + "'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.lines);
    if (c.problem.empty()) {
      EXPECT_TRUE(r.problems.empty()) << r.problems.front();
    } else {
      EXPECT_EQ(r.problems, std::vector<std::string>{c.problem});
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(r.warnings.empty()) << r.warnings.front();
    } else {
      EXPECT_EQ(r.warnings, std::vector<std::string>{c.warning});
    }
  }
  const Read shown = read(http + "Proxy = http://user:pw-of-proxy@127.0.0.1:3128\n");
  const std::string text = settings::settings_in_effect_text(
      shown.settings.ini, "config.ini", flowpost_settings_in_effect(shown.settings));
  EXPECT_EQ(text.find("pw-of-proxy"), std::string::npos) << text;
  EXPECT_NE(text.find("http://********@127.0.0.1:3128"), std::string::npos) << text;
}

// A refused value is named without its password, however it is written: with a '/' or '#' in
// the password, without a scheme, or as a Kafka EndPoint's user; the line goes to the journal.
TEST_F(FlowpostSettingsTest, RefusedValuesNeverShowTheirPassword) {
  const std::string http = "EndPoint = https://c.example/\nAuthToken = t\n";
  const struct {
    const char* name;
    std::string lines;
    const char* problem;  // a part of the only problem
  } cases[] = {
      {"EndPoint password with a slash",
       "EndPoint = https://user:s3cr/et@h.example/x\n"
       "AuthToken = t\n",
       "not 'https://********@h.example/x'"},
      {"Proxy password with a slash", http + "Proxy = http://user:s3cr/et@proxy.example:3128\n",
       "not 'http://********@proxy.example:3128'"},
      {"Proxy password with a hash", http + "Proxy = http://user:s3cr#et@proxy.example:3128\n",
       "not 'http://********@proxy.example:3128'"},
      {"Proxy without a scheme", http + "Proxy = user:s3cret@proxy.example:3128\n",
       "not '********@proxy.example:3128'"},
      {"Kafka EndPoint with a user", "EndPoint = kafkas://user:s3cret@broker:99999/flows\n",
       "the Kafka EndPoint holds an '@': a user name and password for the brokers go in "
       "KafkaConfigFile (sasl.username, sasl.password), not in the URL"},
      {"Kafka EndPoint with a user in the topic", "EndPoint = kafka://user:s3cr/et@broker:9/t\n",
       "the Kafka EndPoint holds an '@'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = read(c.lines);
    ASSERT_EQ(r.problems.size(), 1u) << testing::PrintToString(r.problems);
    EXPECT_NE(r.problems[0].find(c.problem), std::string::npos) << r.problems[0];
    for (const auto& line : r.problems) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
    for (const auto& line : r.warnings) EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;
  }
}

// Each problem is named, those of the optional settings too, not only the first.
TEST_F(FlowpostSettingsTest, EveryProblemIsNamed) {
  const Read r = read(
      "EndPoint = ftp://x/\nAuthToken =\nConcurrency = 0\nCompression = lz4\n"
      "UploadBufferMiB = lots\nCaFile = " +
      path("none.pem") + "\n");
  ASSERT_EQ(r.problems.size(), 6u) << testing::PrintToString(r.problems);
  EXPECT_NE(r.problems[0].find("Concurrency must be"), std::string::npos);
  EXPECT_NE(r.problems[1].find("Compression must be gzip or none"), std::string::npos);
  EXPECT_NE(r.problems[2].find("UploadBufferMiB must be"), std::string::npos);
  EXPECT_NE(r.problems[3].find("EndPoint must be"), std::string::npos);
  EXPECT_NE(r.problems[4].find("AuthToken is empty"), std::string::npos);
  EXPECT_NE(r.problems[5].find("CaFile"), std::string::npos);
}

// What --check-config shows: the values in effect, defaults included, and never a secret.
TEST_F(FlowpostSettingsTest, SettingsInEffectHideTheSecrets) {
  const Read r = read(
      "EndPoint = https://u:pw-in-url@collector.example/in\nAuthToken = tok-secret\n"
      "Concurrency = 8\n");
  ASSERT_TRUE(r.problems.empty()) << r.problems.front();
  const std::string text = settings::settings_in_effect_text(
      r.settings.ini, "config.ini", flowpost_settings_in_effect(r.settings));
  EXPECT_EQ(text.find("tok-secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-in-url"), std::string::npos) << text;
  for (const char* line : {"  AuthToken              ********",
                           "  EndPoint               https://********@collector.example/in",
                           "  Concurrency            8 ", "  MaxConcurrency         64 "}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const auto line_of = [&](const std::string& key) {
    const std::size_t at = text.find("  " + key + " ");
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
  };
  EXPECT_TRUE(line_of("Concurrency").ends_with("(config.ini)")) << text;
  EXPECT_TRUE(line_of("MaxConcurrency").ends_with("(default)")) << text;
}

TEST(EndpointUrl, LoopbackHostsAndMasking) {
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.3", "[::1]", "::1"})
    EXPECT_TRUE(transport::is_loopback_host(host)) << host;
  for (const char* host :
       {"128.0.0.1", "192.0.2.1", "[::2]", "localhost.example", "", "[::ffff:8.8.8.8]"})
    EXPECT_FALSE(transport::is_loopback_host(host)) << host;
  // Up to the last '@': where a password ends is not known from the text alone.
  EXPECT_EQ(transport::masked_url("https://a:b@h/p@q"), "https://********@q");
  EXPECT_EQ(transport::masked_url("https://a:b/c@h/p"), "https://********@h/p");
  EXPECT_EQ(transport::masked_url("a:b@h:3128"), "********@h:3128");
  EXPECT_EQ(transport::masked_url("https://h/p"), "https://h/p");
  EXPECT_EQ(transport::masked_url("http://proxy.example:3128"), "http://proxy.example:3128");
  EXPECT_EQ(transport::masked_url("http://u@proxy.example:3128"),
            "http://********@proxy.example:3128");
}

}  // namespace
}  // namespace uploader
