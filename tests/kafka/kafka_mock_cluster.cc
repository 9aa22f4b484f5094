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
// With --at-end nothing is consumed while the cluster runs, so that a benchmark's producer has
// the CPU to itself: SIGINT or SIGTERM first prints what each partition holds,
//   written {"partition": 0, "low": 1200, "high": 20000}
// (high: the messages ever written to it, each offset one message; low: the oldest the brokers
// keep, about 5 MB of log a partition), then the kept messages as above, then ends.
//
//   kafka_mock_cluster TOPIC [--produce-errors N CODE] [--no-values] [--at-end]
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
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

rd_kafka_t* make_consumer(const std::string& bootstrap) {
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
  return consumer;
}

// Reads every partition from `offsets` (RD_KAFKA_OFFSET_BEGINNING: the oldest kept).
void assign(rd_kafka_t* consumer, const std::string& topic,
            const std::array<std::int64_t, kPartitions>& offsets) {
  rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(kPartitions);
  for (int p = 0; p < kPartitions; ++p) {
    rd_kafka_topic_partition_list_add(partitions, topic.c_str(), p)->offset = offsets[p];
  }
  rd_kafka_assign(consumer, partitions);
  rd_kafka_topic_partition_list_destroy(partitions);
}

void close(rd_kafka_t* consumer) {
  rd_kafka_consumer_close(consumer);
  rd_kafka_destroy(consumer);
}

void consume(const std::string& bootstrap, const std::string& topic, std::atomic<bool>& done) {
  rd_kafka_t* consumer = make_consumer(bootstrap);
  std::array<std::int64_t, kPartitions> beginning;
  beginning.fill(RD_KAFKA_OFFSET_BEGINNING);
  assign(consumer, topic, beginning);
  while (!done) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 100);
    if (!m) continue;
    if (!m->err) say(describe(m));
    rd_kafka_message_destroy(m);
  }
  close(consumer);
}

// What the partitions hold once the producer is done: their offsets, then the messages kept,
// read up to the offsets just printed.
void consume_at_end(const std::string& bootstrap, const std::string& topic) {
  rd_kafka_t* consumer = make_consumer(bootstrap);
  std::array<std::int64_t, kPartitions> low{};
  std::array<std::int64_t, kPartitions> high{};
  for (int p = 0; p < kPartitions; ++p) {
    const rd_kafka_resp_err_t error =
        rd_kafka_query_watermark_offsets(consumer, topic.c_str(), p, &low[p], &high[p], 10000);
    if (error) {
      std::cerr << "kafka_mock_cluster: partition " << p << ": " << rd_kafka_err2str(error)
                << std::endl;
      _exit(1);  // a test tool: no clean-up to run
    }
    say("written {\"partition\": " + std::to_string(p) + ", \"low\": " + std::to_string(low[p]) +
        ", \"high\": " + std::to_string(high[p]) + "}");
  }
  assign(consumer, topic, low);
  std::array<std::int64_t, kPartitions> next = low;
  const auto read_all = [&] {
    for (int p = 0; p < kPartitions; ++p) {
      if (next[p] < high[p]) return false;
    }
    return true;
  };
  // A fetch that does not come in 30 s has failed: the lines stop short and the count says so.
  for (int idle = 0; !read_all() && idle < 300;) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(consumer, 100);
    if (!m) {
      ++idle;
      continue;
    }
    idle = 0;
    if (!m->err && m->partition >= 0 && m->partition < kPartitions &&
        m->offset < high[m->partition]) {
      say(describe(m));
      next[m->partition] = m->offset + 1;
    }
    rd_kafka_message_destroy(m);
  }
  close(consumer);
}

}  // namespace

int main(int argc, char** argv) {
  int produce_errors = 0;
  int produce_error_code = 0;
  bool at_end = false;
  for (int i = 2; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--no-values") {
      with_values = false;
    } else if (option == "--at-end") {
      at_end = true;
    } else if (option == "--produce-errors" && i + 2 < argc) {
      produce_errors = std::stoi(argv[++i]);
      produce_error_code = std::stoi(argv[++i]);
    } else {
      argc = 0;
    }
  }
  if (argc < 2) {
    std::cerr
        << "usage: kafka_mock_cluster TOPIC [--produce-errors N CODE] [--no-values] [--at-end]"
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
  std::thread consumer;
  if (!at_end) consumer = std::thread([&] { consume(bootstrap, topic, done); });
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
  if (consumer.joinable()) consumer.join();
  if (at_end) consume_at_end(bootstrap, topic);
  rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(owner);
  return 0;
}
