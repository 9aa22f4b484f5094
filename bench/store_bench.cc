// Storing throughput: exports of 24 flows of about 20 fields each, with durable commits.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/sample_export.h"
#include "decoder/sflow_decoder.h"
#include "store/db_helper.h"
#include "store/store_file.h"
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

// Exports of 6 flows, as an sFlow datagram of 6 flow samples carries: sFlow's (decoded from a
// datagram of 6 samples with 128-byte headers, as flowtap decodes one) beside NetFlow's (the
// first 6 flows of the sample export), stored as store_prepared_batch_of_64 stores. Run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N so that both see the
// machine alike. Arguments: `sflow` 0 NetFlow v9, 1 sFlow; `extra` as above.
decoder::ExportPacket six_flow_export(bool sflow, bool extra) {
  if (!sflow) {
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
  return decoder::decode_sflow(datagram.bytes(), {.keep_extra = extra});
}

void store_six_flow_exports(benchmark::State& state) {
  StoreFixture f(0);
  const auto sample = six_flow_export(state.range(0) == 1, state.range(1) == 1);
  const store::RenderedExtras rendered = store::render_extras(sample.flows);
  std::size_t fields = 0;
  for (const auto& flow : sample.flows) fields += flow.data.size();
  store::DbHelper::set_echo_statements(false);
  auto conn = store::DbHelper::open_connection(f.file);
  constexpr int kExports = 256;  // a batch of flowtap's, of exports this small
  for (auto _ : state) {
    std::vector<store::PreparedExport> batch;
    for (int i = 0; i < kExports; ++i) {
      auto packet = sample;
      batch.push_back(store::prepare_export(1.0, {"192.0.2.1", 2055}, packet, rendered));
    }
    const store::BatchResult result = store::DbHelper::db_insert_batch(conn.get(), batch, "42");
    if (result.failure || result.stored != kExports) state.SkipWithError("not stored");
  }
  store::DbHelper::set_echo_statements(true);
  state.counters["flows/s"] =
      benchmark::Counter(6.0 * kExports * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["fields/flow"] = static_cast<double>(fields) / 6.0;
}

// One look at the file at the path, as the export loop makes two per batch.
void check_store_file(benchmark::State& state) {
  StoreFixture f(0);
  store::StoreFile file(f.file);
  for (auto _ : state) benchmark::DoNotOptimize(file.check());
}

BENCHMARK(check_store_file)->Unit(benchmark::kMicrosecond);
BENCHMARK(store_six_flow_exports)
    ->ArgNames({"sflow", "extra"})
    ->ArgsProduct({{0, 1}, {0, 1}})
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
