// A Kafka cluster for tests and benchmarks: librdkafka's mock cluster, which speaks the real
// Kafka protocol on loopback ports, with three brokers and one topic of three partitions
// replicated three times. It prints "bootstrap HOST:PORT,..." once the brokers listen, then
// consumes the topic and prints every message as one line:
//   message {"partition": 0, "offset": 4, "key": "192.0.2.9", "headers": {"idempotency-key":
//   "..."}, "value": "..."}
// SIGUSR1 takes every broker down, SIGUSR2 brings them up again (each answered by a line "down"
// or "up"); SIGINT or SIGTERM ends it. With --produce-errors N CODE the first N produce requests
// fail with Kafka error CODE (19: not enough replicas); with --no-values the lines leave out the
// values (for benchmarks).
//
//   kafka_mock_cluster TOPIC [--produce-errors N CODE] [--no-values]
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace {

constexpr int kBrokers = 3;
constexpr int kPartitions = 3;

std::mutex output;

void say(const std::string& line) {
  std::lock_guard<std::mutex> lock(output);
  std::cout << line << std::endl;
}

std::string json_string(const char* data, std::size_t size) {
  std::string out = "\"";
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool with_values = true;

std::string describe(const rd_kafka_message_t* m) {
  std::ostringstream line;
  line << "message {\"partition\": " << m->partition << ", \"offset\": " << m->offset
       << ", \"key\": " << json_string(static_cast<const char*>(m->key), m->key_len)
       << ", \"headers\": {";
  rd_kafka_headers_t* headers = nullptr;
  if (rd_kafka_message_headers(m, &headers) == RD_KAFKA_RESP_ERR_NO_ERROR) {
    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    for (std::size_t i = 0;
         rd_kafka_header_get_all(headers, i, &name, &value, &size) == RD_KAFKA_RESP_ERR_NO_ERROR;
         ++i) {
      line << (i ? ", " : "") << json_string(name, std::char_traits<char>::length(name)) << ": "
           << json_string(static_cast<const char*>(value), size);
    }
  }
  line << "}";
  if (with_values) {
    line << ", \"value\": " << json_string(static_cast<const char*>(m->payload), m->len);
  }
  line << "}";
  return line.str();
}

rd_kafka_t* make(rd_kafka_type_t type, rd_kafka_conf_t* conf) {
  char error[512];
  rd_kafka_t* handle = rd_kafka_new(type, conf, error, sizeof error);
  if (!handle) {
    std::cerr << "kafka_mock_cluster: " << error << std::endl;
    _exit(1);  // a test tool: no clean-up to run
  }
  return handle;
}

void set(rd_kafka_conf_t* conf, const char* name, const char* value) {
  char error[512];
  if (rd_kafka_conf_set(conf, name, value, error, sizeof error) != RD_KAFKA_CONF_OK) {
    std::cerr << "kafka_mock_cluster: " << name << ": " << error << std::endl;
    _exit(1);  // a test tool: no clean-up to run
  }
}

void consume(const std::string& bootstrap, const std::string& topic, std::atomic<bool>& done) {
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  set(conf, "bootstrap.servers", bootstrap.c_str());
  set(conf, "group.id", "kafka_mock_cluster");
  set(conf, "log_level", "0");
  // After the brokers were down, fetching starts again soon: no group to join again, and a
  // short reconnect backoff.
  set(conf, "reconnect.backoff.ms", "50");
  set(conf, "reconnect.backoff.max.ms", "500");
  // The mock brokers keep about 5 MB of each partition's log: an offset they have dropped
  // resumes at the oldest they keep, not at the end.
  set(conf, "auto.offset.reset", "earliest");
  rd_kafka_t* consumer = make(RD_KAFKA_CONSUMER, conf);
  rd_kafka_poll_set_consumer(consumer);
  rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(kPartitions);
  for (int p = 0; p < kPartitions; ++p) {
    rd_kafka_topic_partition_list_add(partitions, topic.c_str(), p)->offset =
        RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(consumer, partitions);
  rd_kafka_topic_partition_list_destroy(partitions);
  while (!done) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 100);
    if (!m) continue;
    if (!m->err) say(describe(m));
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
}

}  // namespace

int main(int argc, char** argv) {
  int produce_errors = 0;
  int produce_error_code = 0;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-values") {
      with_values = false;
    } else if (option == "--produce-errors" && i + 2 < argc) {
      produce_errors = std::stoi(argv[++i]);
      produce_error_code = std::stoi(argv[++i]);
    } else {
      argc = 0;
    }
  }
  if (argc < 2) {
    std::cerr << "usage: kafka_mock_cluster TOPIC [--produce-errors N CODE] [--no-values]"
              << std::endl;
    return 2;
  }
  const std::string topic = argv[1];
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before librdkafka starts its threads
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  set(conf, "log_level", "0");
  rd_kafka_t* owner = make(RD_KAFKA_PRODUCER, conf);
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(owner, kBrokers);
  if (!cluster) {
    std::cerr << "kafka_mock_cluster: no mock cluster" << std::endl;
    return 1;
  }
  rd_kafka_mock_topic_create(cluster, topic.c_str(), kPartitions, kBrokers);
  for (int i = 0; i < produce_errors; ++i) {
    rd_kafka_mock_push_request_errors(cluster, 0 /* Produce */, 1,
                                      static_cast<rd_kafka_resp_err_t>(produce_error_code));
  }
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster);
  say("bootstrap " + bootstrap);
  std::atomic<bool> done{false};
  std::thread consumer([&] { consume(bootstrap, topic, done); });
  for (int signal = 0; sigwait(&signals, &signal) == 0 && signal != SIGINT && signal != SIGTERM;) {
    const bool down = signal == SIGUSR1;
    for (int broker = 1; broker <= kBrokers; ++broker) {
      if (down) {
        rd_kafka_mock_broker_set_down(cluster, broker);
      } else {
        rd_kafka_mock_broker_set_up(cluster, broker);
      }
    }
    say(down ? "down" : "up");
  }
  done = true;
  consumer.join();
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(owner);
  return 0;
}
