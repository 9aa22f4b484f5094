// Storing throughput: exports of 24 flows of about 20 fields each, with durable commits.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/sample_export.h"
#include "store/db_helper.h"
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
void store_prepared_batch_of_64(benchmark::State& state) {
  StoreFixture f(0);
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
    const store::BatchResult result = store::DbHelper::db_insert_batch(conn.get(), batch, "42");
    if (result.failure || result.stored != 64) state.SkipWithError("not stored");
  }
  store::DbHelper::set_echo_statements(true);
  state.counters["flows/s"] =
      benchmark::Counter(64.0 * 24.0 * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(store_prepared_batch_of_64)
    ->ArgNames({"extra"})
    ->DenseRange(0, 1)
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
