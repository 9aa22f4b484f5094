// Decoding throughput on real exporters' datagrams, building the records the store takes.
#include <benchmark/benchmark.h>

#include "decoder/export_decoder.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"

namespace {

// `keep_extra`: as flowtap decodes with ExtraFields = yes.
void decode_capture(benchmark::State& state, const std::string& name, bool keep_extra = false) {
  const decoder::DecodeOptions options{.keep_extra = keep_extra};
  const auto datagrams =
      test_support::read_pcap((test_support::testdata_dir() / "captures" / name).string());
  decoder::TemplateStore store;
  std::size_t fields = 0, flows_once = 0;
  for (const auto& d : datagrams) {
    const auto p =
        decoder::decode_export(d.payload, store, d.source_address, d.source_port, options);
    flows_once += p.flows.size();
    for (const auto& f : p.flows) fields += f.data.size();
  }
  std::size_t flows = 0;
  for (auto _ : state) {
    for (const auto& d : datagrams) {
      auto p = decoder::decode_export(d.payload, store, d.source_address, d.source_port, options);
      flows += p.flows.size();
      benchmark::DoNotOptimize(p);
    }
  }
  state.counters["flows/s"] =
      benchmark::Counter(static_cast<double>(flows), benchmark::Counter::kIsRate);
  state.counters["fields/flow"] = static_cast<double>(fields) / static_cast<double>(flows_once);
}

BENCHMARK_CAPTURE(decode_capture, v9_softflowd_synth, std::string("softflowd-v9-synth.pcap"));
BENCHMARK_CAPTURE(decode_capture, v9_ether_milli,
                  std::string("softflowd-v9-ether-milli-synth.pcap"));
BENCHMARK_CAPTURE(decode_capture, ipfix_softflowd_synth, std::string("softflowd-ipfix-synth.pcap"));
BENCHMARK_CAPTURE(decode_capture, ipfix_ether_milli,
                  std::string("softflowd-ipfix-ether-milli-synthhalf.pcap"));
// The same with the elements that have no column kept: flowEndReason and icmpTypeCodeIPv6 on every
// flow; the bidirectional export adds the reverse counters.
BENCHMARK_CAPTURE(decode_capture, ipfix_softflowd_synth_extra,
                  std::string("softflowd-ipfix-synth.pcap"), true);
BENCHMARK_CAPTURE(decode_capture, ipfix_bidir, std::string("softflowd-ipfix-bidir-synthhalf.pcap"));
BENCHMARK_CAPTURE(decode_capture, ipfix_bidir_extra,
                  std::string("softflowd-ipfix-bidir-synthhalf.pcap"), true);
BENCHMARK_CAPTURE(decode_capture, v5_softflowd_synth, std::string("softflowd-v5-synth.pcap"));

}  // namespace

BENCHMARK_MAIN();
