// Storing throughput: exports of 24 flows of about 20 fields each, with durable commits.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <utility>

#include "bench/sample_export.h"
#include "decoder/export_decoder.h"
#include "decoder/sflow_decoder.h"
#include "store/db_helper.h"
#include "store/store_file.h"
#include "tests/support/netflow_builder.h"
#include "tests/support/sflow_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using bench::QuietStdout;
using bench::sample_export;

// The store as the programs make it; the benchmark's argument can switch the journal back to a
// rollback journal (1) or drop the detail index (2), to measure what each choice costs.
class StoreFixture {
 public:
  explicit StoreFixture(std::int64_t variant) {
    std::filesystem::create_directory(dir.path() / "db");
    file = (dir.path() / "db" / "pythonsqlite.db").string();
    auto conn = store::DbHelper::create_connection(file);
    store::DbHelper::create_db_schema(conn.get());
    if (variant == 1) conn->exec("PRAGMA journal_mode=DELETE");
    if (variant == 2) conn->exec("DROP INDEX netflow_detail_master_id");
  }
  test_support::TempDir dir;
  std::string file;
};

// As the collector stores one export when only one is waiting: a fresh connection each time.
void store_one_per_connection(benchmark::State& state) {
  StoreFixture f(state.range(0));
  const auto sample = sample_export();
  QuietStdout quiet;
  for (auto _ : state) {
    auto packet = sample;
    auto conn = store::DbHelper::create_connection(f.file);
    store::DbHelper::db_insert_batch(
        conn.get(), {store::prepare_export(1.0, {"192.0.2.1", 2055}, packet)}, "42");
  }
  state.counters["flows/s"] =
      benchmark::Counter(24.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// As the collector stores a backlog: 32 exports on one connection in one transaction. Variant 3:
// the flows carry elements without a column (ExtraFields = yes).
void store_batch_of_32(benchmark::State& state) {
  StoreFixture f(state.range(0));
  const auto sample = sample_export(state.range(0) == 3);
  QuietStdout quiet;
  for (auto _ : state) {
    auto conn = store::DbHelper::create_connection(f.file);
    std::vector<store::PreparedExport> batch;
    for (int i = 0; i < 32; ++i) {
      auto packet = sample;
      batch.push_back(store::prepare_export(1.0, {"192.0.2.1", 2055}, packet));
    }
    store::DbHelper::db_insert_batch(conn.get(), batch, "42");
  }
  state.counters["flows/s"] =
      benchmark::Counter(32.0 * 24.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// As the export loop stores a batch: 64 exports made ready for storing, then stored in one
// transaction on the connection it keeps while exports keep coming, without statement lines
// (--quiet). Argument `extra`: 1 when the flows carry elements without a column (ExtraFields =
// yes), rendered as flowtap's processing thread renders them before storing takes the export.
// Argument `checked`: 1 with the export loop's check of the file at the path before and after
// each batch (store/store_file.h); run with --benchmark_enable_random_interleaving=true
// --benchmark_repetitions=N to see what it costs.
void store_prepared_batch_of_64(benchmark::State& state) {
  StoreFixture f(0);
  const bool checked = state.range(1) == 1;
  store::StoreFile file(f.file);
  const auto sample = sample_export(state.range(0) == 1);
  const store::RenderedExtras rendered = store::render_extras(sample.flows);
  store::DbHelper::set_echo_statements(false);
  auto conn = store::DbHelper::open_connection(f.file);
  for (auto _ : state) {
    std::vector<store::PreparedExport> batch;
    for (int i = 0; i < 64; ++i) {
      auto packet = sample;
      batch.push_back(store::prepare_export(1.0, {"192.0.2.1", 2055}, packet, rendered));
    }
    if (checked && file.check() != store::FileFate::kSame) state.SkipWithError("file changed");
    const store::BatchResult result = store::DbHelper::db_insert_batch(conn.get(), batch, "42");
    if (result.failure || result.stored != 64) state.SkipWithError("not stored");
    if (checked && file.check() != store::FileFate::kSame) state.SkipWithError("file changed");
  }
  store::DbHelper::set_echo_statements(true);
  state.counters["flows/s"] =
      benchmark::Counter(64.0 * 24.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// The bytes a template field of `column` carries for `value`: a number in 4 bytes (8 past
// 2^32), an address or a MAC address as its bytes.
std::string wire_value(decoder::Column column, const decoder::FieldValue& value) {
  std::string out;
  if (const auto* n = std::get_if<std::uint64_t>(&value)) {
    if (*n > 0xFFFFFFFF) test_support::put32(out, static_cast<std::uint32_t>(*n >> 32));
    test_support::put32(out, static_cast<std::uint32_t>(*n));
    return out;
  }
  const std::string& text = std::get<std::string>(value);
  switch (decoder::kFieldTable[column].form) {
    case decoder::ValueForm::kIpv4:
    case decoder::ValueForm::kIpv6: {
      const bool v4 = decoder::kFieldTable[column].form == decoder::ValueForm::kIpv4;
      unsigned char bytes[16];
      if (inet_pton(v4 ? AF_INET : AF_INET6, text.c_str(), bytes) != 1) break;
      return std::string(reinterpret_cast<const char*>(bytes), v4 ? 4 : 16);
    }
    case decoder::ValueForm::kMac: {
      unsigned b[6];
      if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4],
                      &b[5]) != 6)
        break;
      for (const unsigned byte : b) out.push_back(static_cast<char>(byte));
      return out;
    }
    default:
      break;
  }
  throw std::invalid_argument("no wire form of " + text);
}

// The same flows sent as NetFlow sends them: an IPFIX template of the flows' columns, in their
// order, and of their elements without a column (enterprise ones included), then one data record
// per flow, decoded as flowtap decodes an IPFIX message. Stored, its rows are the same values
// into the same columns: what storing them costs is what the values cost, whoever sent them.
decoder::ExportPacket same_columns_as_netflow(const decoder::ExportPacket& flows, bool extra) {
  std::string fields;
  std::uint16_t count = 0;
  const auto field = [&](std::uint16_t id, std::size_t length, std::optional<std::uint32_t> pen) {
    test_support::put16(fields, pen ? id | 0x8000U : id);
    test_support::put16(fields, static_cast<unsigned>(length));
    if (pen) test_support::put32(fields, *pen);
    ++count;
  };
  std::string data;
  const decoder::FlowRecord& first = flows.flows.front();
  for (const auto& f : first.data) {
    const std::string bytes = wire_value(f.column, f.value);
    field(decoder::kFieldTable[f.column].type, bytes.size(), std::nullopt);
  }
  first.extra.for_each([&](std::uint16_t id, std::optional<std::uint32_t> pen,
                           std::string_view bytes) { field(id, bytes.size(), pen); });
  for (const decoder::FlowRecord& flow : flows.flows) {
    for (const auto& f : flow.data) data += wire_value(f.column, f.value);
    flow.extra.for_each([&](std::uint16_t, std::optional<std::uint32_t>, std::string_view bytes) {
      data.append(bytes);
    });
  }
  std::string template_set;
  test_support::put16(template_set, 256);
  test_support::put16(template_set, count);
  const std::string message =
      test_support::Ipfix(1).set(2, template_set + fields).set(256, data).bytes();
  decoder::TemplateStore templates;
  decoder::ExportPacket sent =
      decoder::decode_export(message, templates, "192.0.2.1", 4739, {.keep_extra = extra});
  const auto same = [](const decoder::FlowRecord& a, const decoder::FlowRecord& b) {
    return a.extra == b.extra &&
           std::equal(a.data.begin(), a.data.end(), b.data.begin(), b.data.end(),
                      [](const decoder::Field& x, const decoder::Field& y) {
                        return x.column == y.column && x.value == y.value;
                      });
  };
  if (!std::equal(flows.flows.begin(), flows.flows.end(), sent.flows.begin(), sent.flows.end(),
                  same))
    throw std::logic_error("the IPFIX flows are not the sFlow ones");
  return sent;
}

// Exports of 6 flows, as an sFlow datagram of 6 flow samples carries. Argument `kind`: 0
// NetFlow v9's (the first 6 flows of the sample export: 20 columns and, with `extra`, softflowd's
// three small elements), 1 sFlow's (decoded from a datagram of 6 samples with 128-byte headers,
// as flowtap decodes one: 24 columns and, with `extra`, the agent, six sample fields, the frame
// length and the header bytes), 2 the same flows as sFlow's sent as IPFIX
// (same_columns_as_netflow).
decoder::ExportPacket six_flow_export(std::int64_t kind, bool extra) {
  if (kind == 0) {
    decoder::ExportPacket p = sample_export(extra);
    p.flows.resize(6);
    p.header.count = 6;
    return p;
  }
  namespace sf = test_support::sflow;
  std::string header =
      sf::Frame::ethernet(0x0800, {100}) + sf::Frame::ipv4(6) + sf::Frame::tcp(0x18);
  header.resize(128, '\0');
  sf::Datagram datagram;
  for (std::uint32_t i = 0; i < 6; ++i) {
    sf::FlowSampleFields f;
    f.sequence = i + 1;
    datagram.add(
        sf::flow_sample(f, {sf::extended_switch(100, 200), sf::raw_header(1, 1518, header)}));
  }
  decoder::ExportPacket sflow = decoder::decode_sflow(datagram.bytes(), {.keep_extra = extra});
  return kind == 1 ? sflow : same_columns_as_netflow(sflow, extra);
}

// The export as flowtap's processing thread hands it to storing: the sFlow summary taken (the
// processor counts it), the elements without a column rendered, then released.
store::RenderedExtras as_delivered(decoder::ExportPacket& p) {
  p.sflow.reset();
  store::RenderedExtras rendered = store::render_extras(p.flows);
  if (!rendered.spans.empty()) {
    for (decoder::FlowRecord& flow : p.flows) flow.extra.release();
  }
  return rendered;
}

// Stored as store_prepared_batch_of_64 stores, in batches of 256 exports, each export copied
// from the sample before the clock runs for its batch: what is timed is what flowtap's storing
// thread does (make the export ready, store it, free it). Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N so that all see the
// machine alike.
void store_six_flow_exports(benchmark::State& state) {
  StoreFixture f(0);
  auto sample = six_flow_export(state.range(0), state.range(1) == 1);
  std::size_t fields = 0;
  for (const auto& flow : sample.flows) fields += flow.data.size();
  const store::RenderedExtras rendered = as_delivered(sample);
  store::DbHelper::set_echo_statements(false);
  auto conn = store::DbHelper::open_connection(f.file);
  constexpr int kExports = 256;  // a batch of flowtap's, of exports this small
  std::vector<std::pair<decoder::ExportPacket, store::RenderedExtras>> copies(kExports);
  for (auto _ : state) {
    state.PauseTiming();
    for (auto& copy : copies) copy = {sample, rendered};
    state.ResumeTiming();
    std::vector<store::PreparedExport> batch;
    for (auto& [packet, extras] : copies)
      batch.push_back(store::prepare_export(1.0, {"192.0.2.1", 2055}, packet, std::move(extras)));
    const store::BatchResult result = store::DbHelper::db_insert_batch(conn.get(), batch, "42");
    if (result.failure || result.stored != kExports) state.SkipWithError("not stored");
  }
  store::DbHelper::set_echo_statements(true);
  state.counters["flows/s"] =
      benchmark::Counter(6.0 * kExports * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["fields/flow"] = static_cast<double>(fields) / 6.0;
  state.counters["extra bytes/flow"] = static_cast<double>(rendered.text.size()) / 6.0;
}

// The processing thread's share of ExtraFields for the same exports: their elements rendered as
// the text netflow_extra keeps, before the export is queued for storing. Argument `kind` as above.
void render_six_flow_extras(benchmark::State& state) {
  const auto sample = six_flow_export(state.range(0), true);
  for (auto _ : state) benchmark::DoNotOptimize(store::render_extras(sample.flows));
  state.counters["flows/s"] =
      benchmark::Counter(6.0 * state.iterations(), benchmark::Counter::kIsRate);
}

// One look at the file at the path, as the export loop makes two per batch.
void check_store_file(benchmark::State& state) {
  StoreFixture f(0);
  store::StoreFile file(f.file);
  for (auto _ : state) benchmark::DoNotOptimize(file.check());
}

BENCHMARK(check_store_file)->Unit(benchmark::kMicrosecond);
BENCHMARK(render_six_flow_extras)->ArgNames({"kind"})->DenseRange(0, 2)->MinTime(1);
BENCHMARK(store_six_flow_exports)
    ->ArgNames({"kind", "extra"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2)
    ->UseRealTime();
BENCHMARK(store_prepared_batch_of_64)
    ->ArgNames({"extra", "checked"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(store_one_per_connection)
    ->ArgNames({"variant"})
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(3)
    ->UseRealTime();
BENCHMARK(store_batch_of_32)
    ->ArgNames({"variant"})
    ->DenseRange(0, 3)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
