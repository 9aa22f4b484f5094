// Decoding throughput on real exporters' datagrams, building the records the store takes.
#include <benchmark/benchmark.h>

#include "decoder/export_decoder.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/sflow_builder.h"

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
// pmacctd's sfprobe: up to 6 flow samples a datagram, an extended switch record and up to 128
// bytes of Ethernet header each.
BENCHMARK_CAPTURE(decode_capture, sflow_sfprobe, std::string("pmacct-sflow-r2-synth.pcap"));
BENCHMARK_CAPTURE(decode_capture, sflow_sfprobe_extra, std::string("pmacct-sflow-r2-synth.pcap"),
                  true);

// An sFlow datagram of 6 flow samples, each an extended switch record and a 128-byte header
// (Ethernet, an 802.1Q tag, IPv4, TCP and payload), as a switch sends them: flow samples/s.
void decode_sflow_six_samples(benchmark::State& state, bool keep_extra) {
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
  const std::string bytes = datagram.bytes();
  const decoder::DecodeOptions options{.keep_extra = keep_extra};
  decoder::TemplateStore store;
  std::size_t samples = 0;
  for (auto _ : state) {
    auto p = decoder::decode_export(bytes, store, "192.0.2.20", 6343, options);
    samples += p.flows.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["samples/s"] =
      benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK_CAPTURE(decode_sflow_six_samples, headers_128, false);
BENCHMARK_CAPTURE(decode_sflow_six_samples, headers_128_extra, true);

}  // namespace

BENCHMARK_MAIN();
