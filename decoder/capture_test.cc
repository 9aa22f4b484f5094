// Decodes every datagram of real exporters' captures (NetFlow v1/v5/v9 and IPFIX) and compares
// each flow, field by field, with the reference decoding beside each capture (a .jsonl made by
// tshark). A value the reference renders itself (`value`: most IPFIX fields) is compared with that
// rendering. A value the reference gives only as bytes (`hex`: every v1/v5/v9 field, IPFIX times)
// is rendered by this test's own renderer below, written apart from the decoder's value functions,
// in the form the flow store keeps: an unsigned number, a dotted IPv4 address, RFC 5952 IPv6 text
// or a colon-separated MAC address. v5 engine and sampling come from the reference's header
// fields; the sampling each exporter announces in options data is listed here by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>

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

// What each capture's exporter announces in its options data, read from the captures by hand:
// softflowd sends samplingInterval 1 (version 9) or samplingPacketInterval 1 with systematic
// count-based selection (IPFIX), 4 with -s 4; the Cisco router selector 1, random 1 out of 256.
struct AnnouncedSampling {
  std::uint64_t interval;
  std::uint64_t algorithm;  // 1 deterministic, 2 random
};

std::optional<AnnouncedSampling> announced_by(const std::string& capture) {
  if (capture.starts_with("softflowd-v9-vlan-sec-sampled")) return AnnouncedSampling{4, 1};
  if (capture.starts_with("softflowd-v9") || capture.starts_with("softflowd-ipfix")) {
    return AnnouncedSampling{1, 1};
  }
  if (capture.starts_with("cisco-asr9k-ipfix-pta104")) return AnnouncedSampling{256, 2};
  return std::nullopt;
}

// The field types whose bytes the flow store keeps as address text (RFC 3954 field descriptions);
// every other field given only as bytes must be an unsigned number.
bool is_one_of(std::uint16_t type, std::initializer_list<std::uint16_t> types) {
  return std::find(types.begin(), types.end(), type) != types.end();
}
bool is_ipv4_type(std::uint16_t type) { return is_one_of(type, {8, 12, 15, 18, 44, 45, 47}); }
bool is_ipv6_type(std::uint16_t type) { return is_one_of(type, {27, 28, 62, 63}); }
bool is_mac_type(std::uint16_t type) { return is_one_of(type, {56, 57, 80, 81}); }

unsigned byte_at(const std::string& bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

std::string dotted(const std::string& b, std::size_t from) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", byte_at(b, from), byte_at(b, from + 1),
                byte_at(b, from + 2), byte_at(b, from + 3));
  return text;
}

// RFC 5952 section 4: groups in lower-case hex without leading zeros; the longest run of two or
// more zero groups (the first of equal runs) as "::"; ::ffff:0:0/96 with a dotted IPv4 tail.
std::string rfc5952(const std::string& b) {
  const bool mapped = b.compare(0, 12, std::string(10, '\0') + "\xff\xff") == 0;
  std::vector<unsigned> groups;
  for (std::size_t i = 0; i < (mapped ? 12u : 16u); i += 2)
    groups.push_back(byte_at(b, i) * 256 + byte_at(b, i + 1));
  std::size_t run_start = groups.size(), run_length = 1;  // runs of 1 are not shortened
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::size_t n = 0;
    while (i + n < groups.size() && groups[i + n] == 0) ++n;
    if (n > run_length) run_start = i, run_length = n;
  }
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i == run_start) {
      parts.emplace_back();  // the empty part that joins into "::"
      i += run_length - 1;
      continue;
    }
    char text[5];
    std::snprintf(text, sizeof text, "%x", groups[i]);
    parts.emplace_back(text);
  }
  if (mapped) parts.push_back(dotted(b, 12));
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? ":" : "") + parts[i];
  if (run_start == 0) out.insert(0, ":");
  if (run_start + run_length == groups.size() && !mapped) out += ":";
  return out;
}

std::string colon_hex(const std::string& b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    char text[4];
    std::snprintf(text, sizeof text, i ? ":%02x" : "%02x", byte_at(b, i));
    out += text;
  }
  return out;
}

// The stored form of a field the reference gives only as bytes.
FieldValue rendered_here(std::uint16_t type, const std::string& b) {
  if (is_ipv4_type(type) && b.size() == 4) return dotted(b, 0);
  if (is_ipv6_type(type) && b.size() == 16) return rfc5952(b);
  if (is_mac_type(type) && b.size() == 6) return colon_hex(b);
  if (b.empty() || b.size() > 8) {
    ADD_FAILURE() << "no rendering here for type " << type << " of " << b.size() << " bytes";
    return Bytes{b};
  }
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < b.size(); ++i) n = n * 256 + byte_at(b, i);
  return n;
}

// The value that the reference gives a field: its own rendering (`value`) where it has one, else
// its bytes rendered here.
FieldValue expected_value(const Json& f, std::uint16_t type, std::size_t& rendered_by_reference) {
  if (f.has("value")) {
    ++rendered_by_reference;
    const Json& v = f["value"];
    if (v.type == Json::Type::kString) return v.text;
    return static_cast<std::uint64_t>(std::stoull(v.text));
  }
  return rendered_here(type, unhex(f["hex"].text));
}

// The record that the reference describes: fields with a column (enterprise fields have none),
// in record order, a repeated type at its first place with its last value; v5 engine and
// sampling from the header; the announced sampling where the record carries none.
FlowRecord expected_record(const Json& flow, const Json& line,
                           const std::optional<AnnouncedSampling>& sampling,
                           std::size_t& rendered_by_reference) {
  FlowRecord r;
  for (const auto& f : flow.items) {
    if (f["type"].type == Json::Type::kNull || f.has("pen")) continue;
    const auto type = static_cast<std::uint16_t>(f["type"].integer());
    const auto column = column_of_type(type);
    if (!column) continue;
    r.set(column_name(*column), expected_value(f, type, rendered_by_reference));
  }
  if (line["version"].integer() == 5) {
    const Json& h = line["header"];
    const auto interval = static_cast<std::uint64_t>(h["sampling_interval_raw"].integer());
    r.set("ENGINE_TYPE", static_cast<std::uint64_t>(h["engine_type"].integer()));
    r.set("ENGINE_ID", static_cast<std::uint64_t>(h["engine_id"].integer()));
    r.set("SAMPLING_ALGORITHM", interval >> 14);
    r.set("SAMPLING_INTERVAL", interval & 0x3FFF);
  }
  if (sampling && !r.find("SAMPLING_INTERVAL")) {
    r.set("SAMPLING_INTERVAL", sampling->interval);
    if (!r.find("SAMPLING_ALGORITHM")) r.set("SAMPLING_ALGORITHM", sampling->algorithm);
  }
  return r;
}

std::string describe(const FlowRecord& r) {
  std::string out;
  for (const auto& f : r.data) {
    out += std::string(column_name(f.column)) + "=";
    if (const auto* n = std::get_if<std::uint64_t>(&f.value))
      out += std::to_string(*n);
    else if (const auto* s = std::get_if<std::string>(&f.value))
      out += "'" + *s + "'";
    else
      out += "<bytes>";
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

struct Compared {
  std::size_t flows = 0;
  std::size_t values_rendered_by_reference = 0;
};

// The data sets' kinds in message order, each with its record count: which flows of a datagram
// come after an options data record of the same exporter and domain.
std::vector<std::pair<std::string, std::size_t>> sets_in_order(const Json& line) {
  std::vector<std::pair<std::string, std::size_t>> sets;
  for (const auto& s : line["flowsets"].items) {
    const bool counted = s.has("records") && s["records"].type != Json::Type::kNull;
    sets.emplace_back(s["kind"].text, counted ? s["records"].integer() : 0);
  }
  return sets;
}

Compared check_capture(const std::filesystem::path& pcap) {
  auto reference_path = pcap;
  reference_path.replace_extension(".jsonl");
  const auto datagrams = test_support::read_pcap(pcap.string());
  const auto sampling = announced_by(pcap.filename().string());
  std::ifstream reference(reference_path);
  std::string line_text;
  std::map<std::string, TemplateStore> stores;  // one per exporter address
  std::set<std::string> announced;              // exporter and domain, once options data came
  std::size_t index = 0;
  Compared compared;
  while (std::getline(reference, line_text)) {
    SCOPED_TRACE(pcap.filename().string() + " datagram " + std::to_string(index));
    const Json line = test_support::parse_json(line_text);
    if (index >= datagrams.size()) {
      ADD_FAILURE() << "capture has fewer datagrams than its reference";
      break;
    }
    const auto& d = datagrams[index++];
    EXPECT_EQ(d.payload.size(), static_cast<std::size_t>(line["length"].integer()));
    const ExportPacket p =
        decode_export(d.payload, stores[d.source_address], d.source_address, d.source_port);
    const Json& ref_flows = line["flows"];
    EXPECT_EQ(p.header.version, line["version"].integer());
    if (line["count"].type == Json::Type::kNull) {  // IPFIX: the flows decoded
      EXPECT_EQ(p.header.count, static_cast<int>(ref_flows.items.size()));
    } else {
      EXPECT_EQ(p.header.count, line["count"].integer());
    }
    EXPECT_EQ(p.flows.size(), ref_flows.items.size());
    const Json& h = line["header"];
    const std::string domain = line["src"].text + "/" +
                               (h.has("source_id")               ? h["source_id"].text
                                : h.has("observation_domain_id") ? h["observation_domain_id"].text
                                                                 : "");
    std::size_t i = 0;
    for (const auto& [kind, records] : sets_in_order(line)) {
      if (kind == "options_data" && records > 0) announced.insert(domain);
      if (kind != "data") continue;
      const auto sampled = announced.count(domain) ? sampling : std::nullopt;
      for (std::size_t end = i + records;
           i < end && i < std::min(p.flows.size(), ref_flows.items.size()); ++i) {
        const FlowRecord expected =
            expected_record(ref_flows[i], line, sampled, compared.values_rendered_by_reference);
        EXPECT_TRUE(same(p.flows[i], expected))
            << "flow " << i << "\n got:      " << describe(p.flows[i])
            << "\n expected: " << describe(expected);
        ++compared.flows;
      }
    }
    if (line["version"].integer() < 9) {  // v1/v5 references list no flowsets
      for (; i < std::min(p.flows.size(), ref_flows.items.size()); ++i) {
        const FlowRecord expected = expected_record(ref_flows[i], line, std::nullopt,
                                                    compared.values_rendered_by_reference);
        EXPECT_TRUE(same(p.flows[i], expected))
            << "flow " << i << "\n got:      " << describe(p.flows[i])
            << "\n expected: " << describe(expected);
        ++compared.flows;
      }
    }
    EXPECT_EQ(i, ref_flows.items.size()) << "flows not compared";
  }
  EXPECT_EQ(index, datagrams.size()) << pcap;
  return compared;
}

TEST(Captures, OwnCapturesMatchTheirReferenceDecodings) {
  std::size_t files = 0, flows = 0, ipfix_files = 0, rendered = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(test_support::testdata_dir() / "captures")) {
    if (entry.path().extension() != ".pcap") continue;
    // sFlow's reference is of another form: store/sflow_capture_test.cc checks that capture.
    if (entry.path().filename().string().find("-sflow-") != std::string::npos) continue;
    const Compared c = check_capture(entry.path());
    flows += c.flows;
    rendered += c.values_rendered_by_reference;
    ++files;
    if (entry.path().filename().string().find("ipfix") != std::string::npos) ++ipfix_files;
  }
  EXPECT_EQ(files, 18u);
  EXPECT_EQ(ipfix_files, 8u);
  EXPECT_GT(flows, 7000u);
  // The IPFIX references render most values themselves; those are compared as rendered.
  EXPECT_GT(rendered, 30000u);
}

TEST(Captures, CiscoCapturesMatchTheirReferenceDecodings) {
  const auto shared = test_support::shared_captures_dir();
  if (shared.empty()) {
    GTEST_SKIP() << "the Cisco captures live only in ../shared/netflow-captures, absent here";
  }
  EXPECT_EQ(check_capture(shared / "cisco-asr9k-nfv9-pta101.pcap").flows, 51u);
  EXPECT_EQ(check_capture(shared / "cisco-asr9k-nfv9-pta102.pcap").flows, 35u);
  EXPECT_EQ(check_capture(shared / "cisco-asr9k-ipfix-pta100.pcap").flows, 12u);
  EXPECT_EQ(check_capture(shared / "cisco-asr9k-ipfix-pta104.pcap").flows, 3u);
}

}  // namespace
}  // namespace decoder
