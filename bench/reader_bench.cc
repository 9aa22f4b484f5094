// Reading throughput: flowpost's reader turning stored exports into the JSON it posts, alone,
// without an endpoint. Exports of 24 flows, as bench/store_bench.cc stores them.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench/sample_export.h"
#include "format/json_writer.h"
#include "store/db_helper.h"
#include "tests/support/temp_dir.h"
#include "uploader/export_reader.h"

namespace {

constexpr int kExports = 4096;

// A store of kExports exports, made once for every run. `extra`: the flows carry elements
// without a column (ExtraFields = yes).
class FilledStore {
 public:
  explicit FilledStore(bool extra) {
    std::filesystem::create_directory(dir.path() / "db");
    file = (dir.path() / "db" / "pythonsqlite.db").string();
    auto conn = store::DbHelper::create_connection(file);
    store::DbHelper::create_db_schema(conn.get());
    const auto sample = bench::sample_export(extra);
    const store::RenderedExtras rendered = store::render_extras(sample.flows);
    store::DbHelper::set_echo_statements(false);
    for (int stored = 0; stored < kExports; stored += 64) {
      std::vector<store::PreparedExport> batch;
      for (int i = 0; i < 64; ++i) {
        auto packet = sample;
        batch.push_back(store::prepare_export(1.0, {"192.0.2.1", 2055}, packet, rendered));
      }
      store::DbHelper::db_insert_batch(conn.get(), batch, "42");
    }
    store::DbHelper::set_echo_statements(true);
  }
  test_support::TempDir dir;
  std::string file;
};

// Every export read and made into the body of its request, as flowpost's reader thread does
// (the body copied from the rows and ended with the token), handed over 64 ahead; with `budget`,
// counted against one of flowpost's default 64 MiB as it is read (EchoPayloads' two copies), as
// flowpost reads.
void read_every_export(benchmark::State& state) {
  const bool extra = state.range(0) == 1;
  const bool counted = state.range(1) == 1;
  static FilledStore plain(false), with_extra(true);
  const FilledStore& filled = extra ? with_extra : plain;
  std::size_t bytes = 0;
  for (auto _ : state) {
    uploader::ByteBudget budget(std::size_t{64} << 20);
    uploader::ExportReader reader(
        filled.file, kExports, 64,
        [](uploader::ReadExport read) {
          uploader::PreparedExport prepared;
          prepared.request.body = read.rows;
          format::append_payload_end(prepared.request.body, "token", "42", read.extra);
          prepared.share = std::move(read.share);
          return prepared;
        },
        [] {}, common::system_clock(), extra,
        counted ? uploader::ReadBudget{&budget, budget.limit() / 8, 2, 256}
                : uploader::ReadBudget{});
    int read = 0;
    while (!reader.finished()) {
      if (auto next = reader.next(1.0)) {
        bytes += next->request.body.size();
        ++read;
      }
    }
    if (read != kExports) state.SkipWithError("not every export was read");
  }
  state.counters["exports/s"] =
      benchmark::Counter(double(kExports) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["bytes/export"] = double(bytes) / (double(kExports) * state.iterations());
}

BENCHMARK(read_every_export)
    ->ArgNames({"extra", "budget"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
