#include "uploader/kafka_client.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <utility>

namespace uploader {
namespace {

// librdkafka gives up a message after this long without a written report: the export is then
// kept and tried again on a later pass.
constexpr const char* kMessageTimeoutMs = "300000";
// How long one poll of librdkafka's queue lasts at most, so that wake() is seen soon.
constexpr int kPollSliceMs = 50;

// Properties flowpost sets itself: what makes delivery safe and memory bounded, the brokers and
// topic of the EndPoint, TLS verification and the codec of Compression.
constexpr std::array kOwnProperties = {
    "bootstrap.servers",
    "metadata.broker.list",
    "enable.idempotence",
    "acks",
    "request.required.acks",
    "queue.buffering.max.messages",
    "queue.buffering.max.kbytes",
    "message.timeout.ms",
    "delivery.timeout.ms",
    "compression.codec",
    "compression.type",
    "enable.ssl.certificate.verification",
    "ssl.endpoint.identification.algorithm",
    "ssl.ca.location",
    "log.queue",
};

// Throughput defaults, which a KafkaConfigFile may change. flowpost keeps hundreds of messages in
// flight and the upload loop's next ones wait for their reports: a batch leaves after 1 ms rather
// than librdkafka's 5 ms, for a longer wait only adds to every report's delay without making the
// batches fuller.
constexpr std::array<std::pair<const char*, const char*>, 1> kTuning = {{
    {"linger.ms", "1"},
}};

bool own_property(const std::string& name) {
  return std::find(kOwnProperties.begin(), kOwnProperties.end(), name) != kOwnProperties.end();
}

void set(rd_kafka_conf_t* conf, const std::string& name, const std::string& value) {
  std::array<char, 512> error{};
  if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), error.data(), error.size()) !=
      RD_KAFKA_CONF_OK) {
    throw KafkaConfigError("Kafka property " + name + ": " + error.data());
  }
}

void on_delivery(rd_kafka_t* /*producer*/, const rd_kafka_message_t* message, void* opaque) {
  const auto tag = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message->_private));
  const std::string text = message->err ? rd_kafka_err2str(message->err) : "";
  static_cast<KafkaClient*>(opaque)->delivered(tag, message->err, text);
}

void on_error(rd_kafka_t* /*producer*/, int error, const char* reason, void* opaque) {
  static_cast<KafkaClient*>(opaque)->reported(
      std::string("Kafka: ") + rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(error)) + ": " +
      reason);
}

void on_log(const rd_kafka_t* producer, int /*level*/, const char* facility, const char* text) {
  auto* client = static_cast<KafkaClient*>(rd_kafka_opaque(producer));
  if (client) client->reported(std::string("Kafka ") + facility + ": " + text);
}

// Whether a message failed for its size: kept, and waits like a rejection, not tried at once.
bool too_large(int error) {
  return error == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE ||
         error == RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE;
}

constexpr long kTooLargeStatus = 413;

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

KafkaClient::KafkaClient(const KafkaOptions& options,
                         std::function<void(const std::string&)> report)
    : topic_(options.endpoint.topic), report_(std::move(report)) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  try {
    for (const auto& [name, value] : kTuning) set(conf, name, value);
    for (const auto& [name, value] : options.properties) {
      if (own_property(name)) {
        throw KafkaConfigError("Kafka property " + name +
                               " is set by flowpost and cannot be changed in KafkaConfigFile");
      }
      set(conf, name, value);
    }
    std::array<char, 64> protocol{};
    std::size_t size = protocol.size();
    rd_kafka_conf_get(conf, "security.protocol", protocol.data(), &size);
    const std::string chosen = protocol.data();
    if (options.endpoint.tls) {
      // TLS is what kafkas:// promises: SASL may come on top of it, never in its place.
      if (chosen != "ssl" && chosen != "sasl_ssl") {
        if (chosen != "plaintext") {
          throw KafkaConfigError("Kafka property security.protocol=" + chosen +
                                 " drops the TLS that kafkas:// asks for (use ssl or sasl_ssl)");
        }
        set(conf, "security.protocol", "ssl");
      }
      set(conf, "enable.ssl.certificate.verification", "true");
      set(conf, "ssl.endpoint.identification.algorithm", "https");
      if (!options.ca_file.empty()) set(conf, "ssl.ca.location", options.ca_file);
    }
    set(conf, "bootstrap.servers", options.endpoint.bootstrap_servers);
    set(conf, "enable.idempotence", "true");
    set(conf, "acks", "all");
    set(conf, "message.timeout.ms", kMessageTimeoutMs);
    set(conf, "queue.buffering.max.messages", std::to_string(options.max_messages));
    set(conf, "queue.buffering.max.kbytes", std::to_string(options.max_kbytes));
    set(conf, "compression.codec", options.compression);
    set(conf, "log.queue", "true");
  } catch (...) {
    rd_kafka_conf_destroy(conf);
    throw;
  }
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_dr_msg_cb(conf, on_delivery);
  rd_kafka_conf_set_error_cb(conf, on_error);
  rd_kafka_conf_set_log_cb(conf, on_log);
  std::array<char, 512> error{};
  producer_ = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error.data(), error.size());
  if (!producer_) {
    rd_kafka_conf_destroy(conf);
    throw KafkaConfigError(std::string("Kafka: ") + error.data());
  }
  // Log lines come through the main queue, so on_log runs on the thread in wait().
  rd_kafka_set_log_queue(producer_, nullptr);
}

KafkaClient::~KafkaClient() {
  rd_kafka_purge(producer_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  rd_kafka_destroy(producer_);
}

std::string KafkaClient::property(const std::string& name) const {
  const rd_kafka_conf_t* conf = rd_kafka_conf(producer_);
  std::size_t size = 0;
  if (rd_kafka_conf_get(conf, name.c_str(), nullptr, &size) != RD_KAFKA_CONF_OK || size == 0) {
    return "";
  }
  std::string value(size, '\0');
  rd_kafka_conf_get(conf, name.c_str(), value.data(), &size);
  value.resize(size - 1);  // without the terminating NUL
  return value;
}

void KafkaClient::start(std::uint64_t tag, HttpRequest request) {
  rd_kafka_headers_t* headers = rd_kafka_headers_new(request.headers.size());
  for (const std::string& line : request.headers) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "content-encoding") continue;
    const std::string value = trim(line.substr(colon + 1));
    rd_kafka_header_add(headers, name.data(), static_cast<ssize_t>(name.size()), value.data(),
                        static_cast<ssize_t>(value.size()));
  }
  void* opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(tag));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): librdkafka's producer takes a list
  const rd_kafka_resp_err_t error = rd_kafka_producev(
      producer_, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(request.key.data(), request.key.size()),
      RD_KAFKA_V_VALUE(request.body.data(), request.body.size()), RD_KAFKA_V_HEADERS(headers),
      RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
  if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(headers);  // owned by the message only once it is taken
    finish(tag, error, std::string("cannot be produced: ") + rd_kafka_err2str(error));
    return;
  }
  live_.insert(tag);
}

void KafkaClient::delivered(std::uint64_t tag, int error, const std::string& text) {
  if (live_.erase(tag) == 0) return;  // abandoned
  finish(tag, error, "not delivered to Kafka: " + text);
}

void KafkaClient::finish(std::uint64_t tag, int error, const std::string& failure) {
  HttpResult result;
  result.tag = tag;
  if (error == RD_KAFKA_RESP_ERR_NO_ERROR) {
    result.status = 200;
  } else if (too_large(error)) {
    result.status = kTooLargeStatus;
    report_("export " + std::to_string(tag) + " is larger than the topic " + topic_ +
            " or the producer allows (message.max.bytes), it stays: " + failure);
  } else {
    result.error = failure;
  }
  finished_.push_back(std::move(result));
}

std::vector<HttpResult> KafkaClient::wait(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, seconds)));
  while (finished_.empty() && !woken_.exchange(false)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    rd_kafka_poll(producer_,
                  static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollSliceMs)));
    if (Clock::now() >= deadline) break;
  }
  rd_kafka_poll(producer_, 0);  // whatever else is ready
  return std::exchange(finished_, {});
}

void KafkaClient::abandon() {
  live_.clear();
  finished_.clear();
  rd_kafka_purge(producer_, RD_KAFKA_PURGE_F_QUEUE);
  rd_kafka_poll(producer_, 0);  // the purged messages' reports, for no one
}

KafkaProperties read_kafka_properties(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw KafkaConfigError("cannot read KafkaConfigFile " + path);
  KafkaProperties properties;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    const std::string text = trim(line);
    if (text.empty() || text.front() == '#') continue;
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos || trim(text.substr(0, equals)).empty()) {
      throw KafkaConfigError(path + " line " + std::to_string(number) +
                             ": not \"property = value\"");
    }
    properties.emplace_back(trim(text.substr(0, equals)), trim(text.substr(equals + 1)));
  }
  return properties;
}

}  // namespace uploader
