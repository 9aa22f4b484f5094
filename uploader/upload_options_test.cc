/*
 * Feeds short settings texts through the INI parser and read_upload_options, then checks the
 * resulting fields or the error text. The cases cover the defaults, the way an endpoint and an
 * explicit Concurrency combine, and values that must be refused. Nothing is read from disk and no
 * endpoint is contacted.
 */
#include "uploader/upload_options.h"

#include <gtest/gtest.h>

#include "settings/settings.h"

namespace uploader {
namespace {

// Puts the section header before `lines`, so a test lists just its keys, each ended by a newline.
// "config.ini" is only a name handed to the parser along with the text.
UploadOptions read(const std::string& lines) {
  return read_upload_options(settings::IniFile::parse("[DEFAULT]\n" + lines, "config.ini"));
}

TEST(UploadOptions, DefaultsAndEachKeyRead) {
  const UploadOptions d = read("");
  EXPECT_EQ(d.concurrency, kAdaptiveConcurrency);
  EXPECT_EQ(d.most_in_flight(), 64);
  EXPECT_EQ(read("EndPoint = kafka://127.0.0.1:9092/flows\n").concurrency, kKafkaConcurrency);
  // An explicit "adaptive" must win over the fixed number a Kafka endpoint gets by default.
  EXPECT_EQ(read("EndPoint = kafka://127.0.0.1:9092/flows\nConcurrency = adaptive\n").concurrency,
            kAdaptiveConcurrency);
  EXPECT_TRUE(d.echo_payloads);
  EXPECT_EQ(d.request_seconds, 60);
  EXPECT_EQ(d.max_rejections, 100);
  EXPECT_EQ(d.buffer_bytes, 64u << 20);
  const UploadOptions o = read(
      "Concurrency = 8\nMaxConcurrency = 200\nEchoPayloads = no\nRequestTimeoutSeconds = 5\n"
      "MaxRejections = 3\nUploadBufferMiB = 2\nCompression = gzip\n");
  EXPECT_EQ(o.concurrency, 8);
  // With a fixed concurrency of 8, the MaxConcurrency of 200 has no effect on the bound; it counts
  // only in adaptive mode, as the last check of this test shows with 1000.
  EXPECT_EQ(o.most_in_flight(), 8);
  EXPECT_FALSE(o.echo_payloads);
  EXPECT_EQ(o.request_seconds, 5);
  EXPECT_EQ(o.max_rejections, 3);
  EXPECT_EQ(o.buffer_bytes, 2u << 20);
  EXPECT_TRUE(o.gzip);
  EXPECT_EQ(read("Concurrency = adaptive\nMaxConcurrency = 1000\n").most_in_flight(), 1000);
}

// A Kafka endpoint keeps more in flight by default; a Concurrency given still decides.
TEST(UploadOptions, KafkaEndpointsDefaultToTheirOwnConcurrency) {
  const std::string kafka = "EndPoint = kafka://127.0.0.1:9092/flows\n";
  const UploadOptions d = read(kafka);
  EXPECT_TRUE(d.kafka);
  EXPECT_EQ(d.most_in_flight(), kKafkaConcurrency);
  // Keeps the check above meaningful: were the two defaults equal, it would pass even if the
  // endpoint were ignored.
  EXPECT_GT(kKafkaConcurrency, 64);
  EXPECT_EQ(read(kafka + "Concurrency = 16\n").most_in_flight(), 16);
  EXPECT_EQ(read(kafka + "Concurrency = adaptive\nMaxConcurrency = 32\n").most_in_flight(), 32);
  EXPECT_EQ(read("EndPoint = https://example.net/upload\n").most_in_flight(), 64);
}

// The numbers sit just outside their ranges (0, 601, 1001) or are not whole (1.5), so a bound
// moved by one or a parser that ignores trailing text fails here.
TEST(UploadOptions, MalformedValuesNameTheKeyAndTheValue) {
  struct Case {
    const char* line;
    const char* message;
  };
  for (const Case& c : {
           Case{"Concurrency = 0",
                "Concurrency must be adaptive or a whole number from 1 to 1000, "
                "not '0'"},
           Case{"Concurrency = fast", "not 'fast'"},
           Case{"MaxConcurrency = 1001", "MaxConcurrency must be a whole number from 1 to 1000"},
           Case{"EchoPayloads = maybe", "'EchoPayloads' must be yes or no, not 'maybe'"},
           Case{"RequestTimeoutSeconds = 0",
                "RequestTimeoutSeconds must be a whole number from 1 "
                "to 600, not '0'"},
           Case{"RequestTimeoutSeconds = 601", "not '601'"},
           Case{"MaxRejections = -1", "MaxRejections must be a whole number from 1"},
           Case{"UploadBufferMiB = 1.5", "UploadBufferMiB must be a whole number from 1 to 65536"},
       }) {
    SCOPED_TRACE(c.line);
    try {
      read(std::string(c.line) + "\n");
      // Reached only if the value was taken. ADD_FAILURE records the failure without throwing, so
      // the loop goes on to the remaining cases.
      ADD_FAILURE() << "accepted";
    } catch (const settings::SettingsError& e) {
      // A substring is enough, so a case may give just the part of the message that matters to it.
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace uploader
