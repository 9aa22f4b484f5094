// Decodes every datagram of real exporters' captures and compares each with the reference
// decoding made by an independent decoder.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "decoder/export_decoder.h"
#include "tests/support/json.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"

namespace decoder {
namespace {

using test_support::Json;

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The record that the reference describes: fields with a column, in record order, a repeated
// type at its first place with its last value; v5 engine and sampling from the header.
FlowRecord expected_record(const Json& flow, const Json& line) {
  FlowRecord r;
  for (const auto& f : flow.items) {
    if (f["type"].type == Json::Type::kNull) continue;
    const auto type = static_cast<std::uint16_t>(f["type"].integer());
    const auto length = static_cast<std::uint16_t>(f["len"].integer());
    const auto column = column_of_type(type);
    if (!column) continue;
    r.set(column_name(*column), make_value(form_of(type, length), unhex(f["hex"].text)));
  }
  if (line["version"].integer() == 5) {
    const Json& h = line["header"];
    const auto sampling = static_cast<std::uint64_t>(h["sampling_interval_raw"].integer());
    r.set("ENGINE_TYPE", static_cast<std::uint64_t>(h["engine_type"].integer()));
    r.set("ENGINE_ID", static_cast<std::uint64_t>(h["engine_id"].integer()));
    r.set("SAMPLING_ALGORITHM", sampling >> 14);
    r.set("SAMPLING_INTERVAL", sampling & 0x3FFF);
  }
  return r;
}

std::string describe(const FlowRecord& r) {
  std::string out;
  for (const auto& f : r.data) {
    out += std::string(column_name(f.column)) + "=";
    if (const auto* n = std::get_if<std::uint64_t>(&f.value)) out += std::to_string(*n);
    else if (const auto* s = std::get_if<std::string>(&f.value)) out += "'" + *s + "'";
    else out += "<bytes>";
    out += " ";
  }
  return out;
}

bool same(const FlowRecord& a, const FlowRecord& b) {
  if (a.data.size() != b.data.size()) return false;
  for (std::size_t i = 0; i < a.data.size(); ++i) {
    if (a.data[i].column != b.data[i].column || !(a.data[i].value == b.data[i].value)) return false;
  }
  return true;
}

// Returns the number of flows compared.
std::size_t check_capture(const std::filesystem::path& pcap) {
  auto reference_path = pcap;
  reference_path.replace_extension(".jsonl");
  const auto datagrams = test_support::read_pcap(pcap.string());
  std::ifstream reference(reference_path);
  std::string line_text;
  std::map<std::string, TemplateStore> stores;  // one per exporter
  std::size_t index = 0, flows = 0;
  while (std::getline(reference, line_text)) {
    SCOPED_TRACE(pcap.filename().string() + " datagram " + std::to_string(index));
    const Json line = test_support::parse_json(line_text);
    if (index >= datagrams.size()) {
      ADD_FAILURE() << "capture has fewer datagrams than its reference";
      break;
    }
    const auto& d = datagrams[index++];
    EXPECT_EQ(d.payload.size(), static_cast<std::size_t>(line["length"].integer()));
    const ExportPacket p = decode_export(d.payload, stores[d.source_address], d.source_address);
    EXPECT_EQ(p.header.version, line["version"].integer());
    EXPECT_EQ(p.header.count, line["count"].integer());
    const Json& ref_flows = line["flows"];
    EXPECT_EQ(p.flows.size(), ref_flows.items.size());
    for (std::size_t i = 0; i < std::min(p.flows.size(), ref_flows.items.size()); ++i) {
      const FlowRecord expected = expected_record(ref_flows[i], line);
      EXPECT_TRUE(same(p.flows[i], expected))
          << "flow " << i << "\n got:      " << describe(p.flows[i])
          << "\n expected: " << describe(expected);
      ++flows;
    }
  }
  EXPECT_EQ(index, datagrams.size()) << pcap;
  return flows;
}

TEST(Captures, OwnCapturesMatchTheirReferenceDecodings) {
  std::size_t files = 0, flows = 0;
  for (const auto& entry : std::filesystem::directory_iterator(test_support::testdata_dir() / "captures")) {
    if (entry.path().extension() != ".pcap") continue;
    flows += check_capture(entry.path());
    ++files;
  }
  EXPECT_EQ(files, 10u);
  EXPECT_GT(flows, 4000u);
}

TEST(Captures, CiscoCapturesMatchTheirReferenceDecodings) {
  const auto shared = test_support::shared_captures_dir();
  if (shared.empty()) {
    GTEST_SKIP() << "the Cisco captures live only in ../shared/netflow-captures, absent here";
  }
  EXPECT_EQ(check_capture(shared / "cisco-asr9k-nfv9-pta101.pcap"), 51u);
  EXPECT_EQ(check_capture(shared / "cisco-asr9k-nfv9-pta102.pcap"), 35u);
}

}  // namespace
}  // namespace decoder
