#include "transport/kafka_client.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>
#include <utility>

namespace transport {
namespace {

// librdkafka gives up a message after this long without a written report: the export is then
// kept and tried again on a later pass.
constexpr const char* kMessageTimeoutMs = "300000";
// The most queue.buffering.max.kbytes librdkafka takes.
constexpr std::size_t kMaxQueueKBytes = 2147483647;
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

// The properties of a KafkaConfigFile onto `conf`: none that flowpost sets itself, and each one
// librdkafka takes.
void set_properties(rd_kafka_conf_t* conf, const KafkaProperties& properties) {
  for (const auto& [name, value] : properties) {
    if (own_property(name)) {
      throw KafkaConfigError("Kafka property " + name +
                             " is set by flowpost and cannot be changed in KafkaConfigFile");
    }
    set(conf, name, value);
  }
}

void on_delivery(rd_kafka_t* /*producer*/, const rd_kafka_message_t* message, void* opaque) {
  const auto number =
      static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(message->_private));
  const std::string text = message->err ? rd_kafka_err2str(message->err) : "";
  static_cast<KafkaClient*>(opaque)->delivered(number, message->err, text);
}

// Errors that say the cluster, or a broker, cannot be reached (rather than a message failed).
bool unreachable(int error) {
  switch (error) {
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__SSL:
    case RD_KAFKA_RESP_ERR__AUTHENTICATION:
      return true;
    default:
      return false;
  }
}

void on_error(rd_kafka_t* /*producer*/, int error, const char* reason, void* opaque) {
  // Said once, by the client, when it makes the producer anew.
  if (error == RD_KAFKA_RESP_ERR__FATAL) {
    static_cast<KafkaClient*>(opaque)->fatal_error_seen();
    return;
  }
  auto* client = static_cast<KafkaClient*>(opaque);
  const std::string line = std::string("Kafka: ") +
                           rd_kafka_err2name(static_cast<rd_kafka_resp_err_t>(error)) + ": " +
                           reason;
  if (unreachable(error)) client->unreachable(line);
  client->reported(line);
}

void on_log(const rd_kafka_t* producer, int /*level*/, const char* facility, const char* text) {
  auto* client = static_cast<KafkaClient*>(rd_kafka_opaque(producer));
  // A fatal error is said once, by the client, when it makes the producer anew.
  if (std::string_view(facility) == "FATAL") return;
  if (client) client->reported(std::string("Kafka ") + facility + ": " + text);
}

// Whether a message failed for its size: kept, and waits like a rejection, not tried at once.
bool too_large(int error) {
  return error == RD_KAFKA_RESP_ERR_MSG_SIZE_TOO_LARGE ||
         error == RD_KAFKA_RESP_ERR_RECORD_LIST_TOO_LARGE;
}

constexpr long kTooLargeStatus = 413;

// A full queue, or a producer that had a fatal error and is about to be made anew: the message
// waits its turn.
bool waits(int error) {
  return error == RD_KAFKA_RESP_ERR__QUEUE_FULL || error == RD_KAFKA_RESP_ERR__FATAL;
}

std::string trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

}  // namespace

void check_kafka_properties(const KafkaProperties& properties) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  try {
    for (const auto& [name, value] : kTuning) set(conf, name, value);
    set_properties(conf, properties);
  } catch (...) {
    rd_kafka_conf_destroy(conf);
    throw;
  }
  rd_kafka_conf_destroy(conf);
}

KafkaClient::KafkaClient(const KafkaOptions& options,
                         std::function<void(const std::string&)> report)
    : topic_(options.endpoint.topic), report_(std::move(report)) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  try {
    for (const auto& [name, value] : kTuning) set(conf, name, value);
    set_properties(conf, options.properties);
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
    // Besides the bytes asked for, room for one message as large as the producer takes: an
    // export larger than the upload loop's budget is sent alone, and must fit.
    std::array<char, 32> largest{};
    std::size_t largest_size = largest.size();
    rd_kafka_conf_get(conf, "message.max.bytes", largest.data(), &largest_size);
    const std::size_t largest_kbytes = std::strtoull(largest.data(), nullptr, 10) / 1024 + 1;
    set(conf, "queue.buffering.max.kbytes",
        std::to_string(
            std::min<std::size_t>(options.max_kbytes + largest_kbytes, kMaxQueueKBytes)));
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
  conf_ = conf;
  try {
    make_producer();
  } catch (...) {
    rd_kafka_conf_destroy(conf_);
    throw;
  }
}

KafkaClient::~KafkaClient() {
  rd_kafka_purge(producer_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  rd_kafka_destroy(producer_);
  rd_kafka_conf_destroy(conf_);
}

void KafkaClient::make_producer() {
  rd_kafka_conf_t* conf = rd_kafka_conf_dup(conf_);
  std::array<char, 512> error{};
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error.data(), error.size());
  if (!producer) {
    rd_kafka_conf_destroy(conf);
    throw KafkaConfigError(std::string("Kafka: ") + error.data());
  }
  producer_ = producer;
  // Log lines come through the main queue, so on_log runs on the thread in wait().
  rd_kafka_set_log_queue(producer_, nullptr);
}

// The messages the old producer held are answered as unanswered (their exports are kept and
// posted again); those waiting for room go to the new producer. When no new producer can be
// made, the old one stays and the next wait tries again.
void KafkaClient::replace_fatal_producer() {
  std::array<char, 512> reason{};
  const rd_kafka_resp_err_t code = rd_kafka_fatal_error(producer_, reason.data(), reason.size());
  rd_kafka_t* old = producer_;
  try {
    make_producer();
  } catch (const KafkaConfigError& e) {
    report_(std::string("Kafka: the producer had a fatal error and cannot be made anew: ") +
            e.what());
    return;
  }
  fatal_ = false;
  std::map<std::uint64_t, std::uint64_t> waiting;
  for (const auto& item : waiting_) waiting.emplace(item.first, live_.at(item.first));
  std::size_t held = 0;
  for (const auto& [number, tag] : live_) {
    if (waiting.count(number)) continue;
    finish(tag, RD_KAFKA_RESP_ERR__FATAL,
           "not delivered to Kafka: the producer had a fatal error and was made anew");
    ++held;
  }
  live_ = std::move(waiting);
  report_(std::string("Kafka: fatal error of the producer (") + rd_kafka_err2name(code) + ": " +
          reason.data() + "): a new producer takes over; the " + std::to_string(held) +
          " messages it held are kept and posted again");
  rd_kafka_purge(old, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
  rd_kafka_destroy(old);
}

void KafkaClient::raise_fatal_error_for_test() {
  rd_kafka_test_fatal_error(producer_, RD_KAFKA_RESP_ERR_OUT_OF_ORDER_SEQUENCE_NUMBER,
                            "raised by a test");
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

int KafkaClient::produce(std::uint64_t number, HttpRequest& request) {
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
  void* opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(number));
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): librdkafka's producer takes a list
  const rd_kafka_resp_err_t error = rd_kafka_producev(
      producer_, RD_KAFKA_V_TOPIC(topic_.c_str()), RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_COPY),
      RD_KAFKA_V_KEY(request.key.data(), request.key.size()),
      RD_KAFKA_V_VALUE(request.body.data(), request.body.size()), RD_KAFKA_V_HEADERS(headers),
      RD_KAFKA_V_OPAQUE(opaque), RD_KAFKA_V_END);
  if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
    rd_kafka_headers_destroy(headers);  // owned by the message only once it is taken
  }
  if (error == RD_KAFKA_RESP_ERR__FATAL) fatal_ = true;
  return error;
}

void KafkaClient::start(std::uint64_t tag, HttpRequest request) {
  const std::uint64_t number = ++last_number_;
  live_.emplace(number, tag);
  // Behind those already waiting, so that each exporter's exports keep their order.
  if (!waiting_.empty()) {
    waiting_.emplace_back(number, std::move(request));
    return;
  }
  const int error = produce(number, request);
  if (waits(error)) {
    waiting_.emplace_back(number, std::move(request));
  } else if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
    live_.erase(number);
    finish(tag, error,
           std::string("cannot be produced: ") +
               rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(error)));
  }
}

void KafkaClient::produce_waiting() {
  while (!waiting_.empty() && !fatal_) {
    const std::uint64_t number = waiting_.front().first;
    const int error = produce(number, waiting_.front().second);
    if (waits(error)) {
      // Room comes with the reports of the messages librdkafka holds. With none held, this one
      // alone is more than the queue takes: it never will be.
      if (error == RD_KAFKA_RESP_ERR__FATAL || rd_kafka_outq_len(producer_) > 0) return;
    }
    if (error != RD_KAFKA_RESP_ERR_NO_ERROR) {
      const std::uint64_t tag = live_.at(number);
      live_.erase(number);
      finish(tag, error,
             std::string("cannot be produced: ") +
                 rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(error)));
    }
    waiting_.pop_front();
  }
}

void KafkaClient::delivered(std::uint64_t number, int error, const std::string& text) {
  const auto it = live_.find(number);
  if (it == live_.end()) return;  // abandoned
  const std::uint64_t tag = it->second;
  live_.erase(it);
  finish(tag, error, "not delivered to Kafka: " + text);
}

void KafkaClient::finish(std::uint64_t tag, int error, const std::string& failure) {
  HttpResult result;
  result.tag = tag;
  if (error == RD_KAFKA_RESP_ERR_NO_ERROR) {
    result.status = 200;
  } else if (too_large(error)) {
    result.status = kTooLargeStatus;
    result.detail = "is larger than the topic " + topic_ +
                    " or the producer allows (message.max.bytes), it stays: " + failure;
  } else {
    result.error = failure;
  }
  finished_.push_back(std::move(result));
}

std::vector<HttpResult> KafkaClient::wait(double seconds) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(std::max(0.0, seconds)));
  const auto serve = [this](int ms) {
    rd_kafka_poll(producer_, ms);
    if (fatal_) replace_fatal_producer();
    produce_waiting();
  };
  while (finished_.empty() && !woken_.exchange(false)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    serve(static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollSliceMs)));
    if (Clock::now() >= deadline) break;
  }
  serve(0);  // whatever else is ready
  return std::exchange(finished_, {});
}

void KafkaClient::abandon() {
  live_.clear();
  finished_.clear();
  waiting_.clear();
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

}  // namespace transport
