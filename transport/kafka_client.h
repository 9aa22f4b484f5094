// Producing every export as one Kafka message, behind the same interface as the HTTP client,
// so that the upload loop drives both alike: a request is a message, and its delivery report is
// its answer. A report that the message was written counts as 200; one that it is larger than
// the topic allows as 413, a rejection that waits like any other; any other failure as a request
// without an answer (the export is kept and tried again). The producer is idempotent (acks from
// every in-sync replica), so a message retried inside librdkafka is written once.
//
// librdkafka's queue is bounded in messages and bytes (`max_messages`, `max_kbytes`: the upload
// loop's own budget, so it is not met in earnest). A message that meets a full queue all the
// same is no failure: it waits in the client, in order, and is produced again as delivery reports
// make room. A fatal error of the producer (the idempotent producer's, after which it takes no
// message) makes the producer anew, with one line: the messages it held are answered as
// unanswered, those waiting go to the new one.
//
//   KafkaClient kafka(options, [&](const std::string& line) { failures.report(line); });
//   kafka.start(7, {"", body, {"Idempotency-Key: ..."}, "192.0.2.1"});
//   for (const HttpResult& r : kafka.wait(0.05)) ...
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "transport/http_client.h"
#include "transport/kafka_endpoint.h"

struct rd_kafka_s;
struct rd_kafka_conf_s;

namespace transport {

// The producer could not be set up: a property that librdkafka or flowpost does not accept.
// The text is librdkafka's message, or names the property.
class KafkaConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using KafkaProperties = std::vector<std::pair<std::string, std::string>>;

struct KafkaOptions {
  KafkaEndpoint endpoint;
  std::string ca_file;               // empty: the system's authorities
  std::string compression = "none";  // none, gzip, lz4 or zstd
  KafkaProperties properties;        // from KafkaConfigFile; none of those set below
  std::size_t max_messages = 1000;   // waiting in librdkafka at most
  // And their bytes at most, besides room for one message of message.max.bytes.
  std::size_t max_kbytes = 65536;
};

class KafkaClient : public HttpClient {
 public:
  // `report` takes librdkafka's errors and log lines (a broker that cannot be reached, say); it
  // runs on the thread that calls wait(). Throws KafkaConfigError.
  KafkaClient(const KafkaOptions& options, std::function<void(const std::string&)> report);
  ~KafkaClient() override;
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;

  // The message's key is `request.key`; each header line "Name: value" becomes a header
  // "name" (Content-Encoding excepted: Kafka compresses by itself). `request.url` is unused.
  void start(std::uint64_t tag, HttpRequest request) override;
  std::vector<HttpResult> wait(double seconds) override;
  std::size_t in_flight() const override { return live_.size(); }
  // Forgets the messages in flight; those not yet sent are purged, those sent may still be
  // written (a repost later carries the same idempotency key).
  void abandon() override;
  void wake() override { woken_ = true; }
  // Delivery reports still come after a stop: the upload loop waits this long for them.
  double results_after_stop_seconds() const override { return 10; }

  // The value the producer holds for a librdkafka property, "" for one it does not have.
  std::string property(const std::string& name) const;

  // Called by librdkafka on the thread in wait(), with the message's own number.
  void delivered(std::uint64_t number, int error, const std::string& text);
  void reported(const std::string& line) { report_(line); }
  void fatal_error_seen() { fatal_ = true; }
  void unreachable(const std::string& reason) { unreachable_ = reason; }
  std::string take_unreachable() override { return std::exchange(unreachable_, {}); }

  // For tests: raises a fatal error in the producer as librdkafka's idempotent producer would.
  void raise_fatal_error_for_test();

 private:
  // Hands the message numbered `number` to librdkafka; its error, or none.
  int produce(std::uint64_t number, HttpRequest& request);
  // Produces the messages waiting for room, in order, as far as there is room.
  void produce_waiting();
  void make_producer();
  void replace_fatal_producer();
  void finish(std::uint64_t tag, int error, const std::string& failure);

  rd_kafka_conf_s* conf_ = nullptr;  // every producer's settings; each one gets a copy
  rd_kafka_s* producer_ = nullptr;
  std::string topic_;
  // Each message has a number of its own, its opaque in librdkafka, never given twice: two
  // requests of one tag get a result each, and the report of an abandoned message answers none.
  std::uint64_t last_number_ = 0;
  // Met a full queue: not yet taken. By number.
  std::deque<std::pair<std::uint64_t, HttpRequest>> waiting_;
  bool fatal_ = false;
  std::string unreachable_;  // the last sign that no broker can be reached, not yet taken
  std::function<void(const std::string&)> report_;
  std::map<std::uint64_t, std::uint64_t> live_;  // by number, the tag; until its report comes
  std::vector<HttpResult> finished_;
  std::atomic<bool> woken_{false};
};

// The properties in a KafkaConfigFile: "property = value" lines; blank lines and lines starting
// with '#' are passed over. Throws KafkaConfigError for a file that cannot be read or a line of
// another form, naming the line.
KafkaProperties read_kafka_properties(const std::string& path);

// Whether the producer would take these properties, as the start sets them: none that flowpost
// sets itself, and each one librdkafka accepts (its own check of the name and value, without the
// network). Throws KafkaConfigError naming the first that is refused.
void check_kafka_properties(const KafkaProperties& properties);

}  // namespace transport
