// A real sFlow exporter's capture (pmacctd's sfprobe), decoded and stored as flowtap stores it:
// every flow sample is one flow row, in the export of its datagram, whose columns and extra
// fields say what the reference decoding beside the capture (tshark's sFlow dissection and a
// plain parse of the sampled header) says of that sample.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "decoder/export_decoder.h"
#include "store/db_helper.h"
#include "tests/support/json.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/store_export.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

using test_support::Json;

// pmacctd's sfprobe at sampling rates 2 and 4, of two traffic seeds, from agents 192.0.2.20
// (sub-agent 1) and 198.51.100.30 (sub-agent 7): ../shared/sflow-captures/make_sflow.sh.
struct Capture {
  const char* name;
  std::size_t samples;
};
constexpr Capture kCaptures[] = {{"pmacct-sflow-r2-synth", 3095}, {"pmacct-sflow-r4-s5103", 1549}};

// Each non-empty line holds one sample, in the order the flow rows are later read. A file that
// cannot be opened gives an empty list, which the size check in check_capture stops on before
// samples[0] is touched.
std::vector<Json> reference(const std::string& capture) {
  std::ifstream in(test_support::testdata_dir() / "captures" / (capture + ".jsonl"));
  std::vector<Json> samples;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) samples.push_back(test_support::parse_json(line));
  }
  return samples;
}

// A key the sample lacks gives "", the same text check_capture makes of a NULL column, so an
// absent field must be stored as NULL or empty, not as 0.
std::string number_of(const Json& sample, const char* key) {
  return sample.has(key) ? std::to_string(sample[key].integer()) : "";
}

// The columns a sample's row must hold ("" : empty), from its reference decoding.
std::map<std::string, std::string> expected_columns(const Json& s) {
  std::map<std::string, std::string> c;
  // Bytes and packets are those of the one sampled frame, not multiplied by the rate: at rate 2 a
  // 1518-byte frame is expected as 1518 bytes and 1 packet, with the 2 in SAMPLING_INTERVAL.
  c["IN_BYTES"] = number_of(s, "frame_length");
  c["IN_PKTS"] = "1";
  c["SAMPLING_INTERVAL"] = number_of(s, "sampling_rate");
  c["SAMPLING_ALGORITHM"] = "2";
  c["INPUT_SNMP"] = number_of(s, "input");
  const std::int64_t output = s["output"].integer();
  // sFlow keeps a format in the top two bits of the output interface, and only format 0 is a plain
  // interface index. So 7 is expected as "7", while 0x40000000 shifts down to 1 and the column
  // must be empty.
  c["OUTPUT_SNMP"] = output >> 30 == 0 ? std::to_string(output) : "";
  c["FIRST_SWITCHED"] = c["LAST_SWITCHED"] = number_of(s, "uptime_ms");
  c["IN_SRC_MAC"] = s["eth_src"].text;
  c["IN_DST_MAC"] = s["eth_dst"].text;
  const std::int64_t vlan_in = s["vlan_in"].integer();
  const std::int64_t vlan_out = s["vlan_out"].integer();
  // The VLAN given with the sample wins; when it is 0, the one under "vlan" is expected instead,
  // or an empty column where that key is absent too.
  c["SRC_VLAN"] = vlan_in != 0 ? std::to_string(vlan_in) : number_of(s, "vlan");
  c["DST_VLAN"] = vlan_out != 0 ? std::to_string(vlan_out) : "";
  const bool v6 = s["ip_version"].integer() == 6;
  c["IP_PROTOCOL_VERSION"] = number_of(s, "ip_version");
  // All four are set first so that the pair of the other address family is checked to be empty,
  // and so that the map has the same keys for an IPv4 and an IPv6 sample.
  for (const char* column : {"IPV4_SRC_ADDR", "IPV4_DST_ADDR", "IPV6_SRC_ADDR", "IPV6_DST_ADDR"})
    c[column] = "";
  c[v6 ? "IPV6_SRC_ADDR" : "IPV4_SRC_ADDR"] = s["src"].text;
  c[v6 ? "IPV6_DST_ADDR" : "IPV4_DST_ADDR"] = s["dst"].text;
  c["PROTOCOL"] = number_of(s, "proto");
  c["SRC_TOS"] = number_of(s, "tos");
  c["MIN_TTL"] = c["MAX_TTL"] = number_of(s, "ttl");
  c["IPV4_IDENT"] = number_of(s, "ident");
  c["IPV6_FLOW_LABEL"] = number_of(s, "flow_label");
  c["L4_SRC_PORT"] = number_of(s, "sport");
  c["L4_DST_PORT"] = number_of(s, "dport");
  c["TCP_FLAGS"] = number_of(s, "tcp_flags");
  // Type and code share one number, type in the high byte: an echo request (8, 0) is 2048, a host
  // unreachable (3, 1) is 769.
  c["ICMP_TYPE"] = s.has("icmp_type")
                       ? std::to_string(s["icmp_type"].integer() * 256 + s["icmp_code"].integer())
                       : "";
  return c;
}

// The extra fields' members a sample's row must hold, as they are written.
std::vector<std::string> expected_extra(const Json& s) {
  // These are searched for as text in the stored JSON, so the spacing after the colon and the
  // quotes around the address, but not around the numbers, are part of what is checked.
  return {"\"130\": \"" + s["agent"].text + "\"",       "\"312\": " + number_of(s, "frame_length"),
          "\"4300.1\": " + number_of(s, "sub_agent"),   "\"4300.4\": " + number_of(s, "sample_seq"),
          "\"4300.5\": " + number_of(s, "sample_pool"), "\"4300.6\": " + number_of(s, "drops"),
          "\"4300.11\": " + number_of(s, "stripped")};
}

void check_capture(const Capture& capture) {
  SCOPED_TRACE(capture.name);
  // Declared before the connection so that it is destroyed after it: the database is closed by the
  // time its directory goes.
  test_support::TempDir dir;
  Connection conn = DbHelper::create_connection((dir.path() / "flows.db").string());
  ASSERT_TRUE(conn);
  DbHelper::create_db_schema(conn.get());
  const auto datagrams = test_support::read_pcap(
      (test_support::testdata_dir() / "captures" / (std::string(capture.name) + ".pcap")).string());
  // One store serves the whole capture, and the datagrams are decoded and stored in capture order;
  // the comparison of master ids with datagram numbers below rests on that order.
  decoder::TemplateStore templates;
  for (const auto& d : datagrams) {
    decoder::ExportPacket p = decoder::decode_export(d.payload, templates, d.source_address,
                                                     d.source_port, {.keep_extra = true});
    ASSERT_EQ(
        test_support::store_export(conn.get(), 1.0, {d.source_address, d.source_port}, p, "42")
            .find("error"),
        std::string::npos);
  }
  const std::vector<Json> samples = reference(capture.name);
  ASSERT_EQ(samples.size(), capture.samples);

  Statement& masters = conn->cached("select count(*), min(ip_address) from netflow_master");
  ASSERT_TRUE(masters.step());
  EXPECT_EQ(masters.column_int64(0), static_cast<std::int64_t>(datagrams.size()));
  EXPECT_EQ(masters.column_text(1), datagrams[0].source_address);  // the UDP sender
  masters.reset();

  // The names come from the first sample's map, whose keys are the same for every sample, so
  // expected.at() below finds each one. The same list builds the select and reads its results,
  // which keeps names and positions in step.
  const std::vector<std::string> columns = [&] {
    std::vector<std::string> names;
    for (const auto& [name, value] : expected_columns(samples[0])) names.push_back(name);
    return names;
  }();
  std::string sql = "select m.id, e.fields";
  for (const auto& name : columns) sql += ", d." + name;
  // The left join keeps a flow row that has no extra fields, so that it fails the member checks
  // instead of dropping out of the count. Ordering by detail id lines the rows up with the
  // reference's lines.
  sql +=
      " from netflow_detail d join netflow_master m on m.id = d.master_id left join netflow_extra "
      "e on e.detail_id = d.id order by d.id";
  Statement& rows = conn->cached(sql);
  std::size_t i = 0;
  std::int64_t first_master = -1;
  while (rows.step()) {
    // Tested before samples[i] is read, since a surplus row would index past the end; too few rows
    // are caught by the count after the loop.
    ASSERT_LT(i, samples.size()) << "more flow rows than samples";
    const Json& s = samples[i];
    SCOPED_TRACE("sample " + std::to_string(i) + " of datagram " + number_of(s, "datagram"));
    if (first_master < 0) first_master = rows.column_int64(0);
    // Only the distance from the first master id is compared: if the first row's export has id 1,
    // a row under id 3 must belong to datagram 2.
    EXPECT_EQ(rows.column_int64(0) - first_master, s["datagram"].integer());
    const std::string fields = rows.column_text(1);
    for (const std::string& member : expected_extra(s))
      EXPECT_NE(fields.find(member), std::string::npos) << member << " in " << fields;
    const auto expected = expected_columns(s);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      // Columns 0 and 1 are the master id and the extra fields, so columns[0] is read at 2.
      const int at = static_cast<int>(c) + 2;
      const std::string stored =
          rows.column_type(at) == Statement::Type::kNull ? "" : rows.column_text(at);
      EXPECT_EQ(stored, expected.at(columns[c])) << columns[c];
    }
    ++i;
  }
  rows.reset();
  EXPECT_EQ(i, samples.size());
}

TEST(SflowCapture, EverySampleIsOneStoredFlowRowWithItsColumns) {
  for (const Capture& capture : kCaptures) check_capture(capture);
}

}  // namespace
}  // namespace store
