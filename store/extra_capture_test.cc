// Real exporters' captures, decoded with their elements without a column kept and stored: each
// flow row gets its netflow_extra row with the elements its exporter sends beside the columns.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "decoder/export_decoder.h"
#include "store/db_helper.h"
#include "tests/support/paths.h"
#include "tests/support/pcap_reader.h"
#include "tests/support/store_export.h"
#include "tests/support/temp_dir.h"

namespace store {
namespace {

class ExtraFromCaptures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir_.path() / "db");
    conn_ = DbHelper::create_connection((dir_.path() / "db" / "pythonsqlite.db").string());
    ASSERT_TRUE(conn_);
    DbHelper::create_db_schema(conn_.get());
  }

  // Decodes and stores every datagram of the capture; returns the flows stored.
  std::size_t store_capture(const std::filesystem::path& pcap) {
    decoder::TemplateStore templates;
    std::size_t flows = 0;
    for (const auto& d : test_support::read_pcap(pcap.string())) {
      decoder::ExportPacket p;
      try {
        p = decoder::decode_export(d.payload, templates, d.source_address, d.source_port,
                                   {.keep_extra = true});
      } catch (const decoder::TemplateMissingError&) {
        continue;  // data before its template, as the exporter sent it
      }
      flows += p.flows.size();
      test_support::store_export(conn_.get(), 1.0, {d.source_address, d.source_port}, p, "42");
    }
    return flows;
  }

  std::int64_t count(const std::string& sql) {
    Statement& s = conn_->cached(sql);
    s.step();
    const auto n = s.column_int64(0);
    s.reset();
    return n;
  }

  // Every flow row has its fields, and each holds every one of `keys` as a member.
  void expect_every_flow_has(const std::vector<std::string>& keys) {
    const std::int64_t flows = count("select count(*) from netflow_detail");
    ASSERT_GT(flows, 0);
    EXPECT_EQ(count("select count(*) from netflow_extra e join netflow_detail d on d.id = "
                    "e.detail_id"),
              flows);
    for (const auto& key : keys) {
      EXPECT_EQ(count("select count(*) from netflow_extra where fields like '%\"" + key + "\": %'"),
                flows)
          << key;
    }
  }

  std::int64_t rows_with(const std::string& key) {
    return count("select count(*) from netflow_extra where fields like '%\"" + key + "\": %'");
  }

  std::string first_fields() {
    Statement& s = conn_->cached("select fields from netflow_extra order by detail_id limit 1");
    const std::string fields = s.step() ? s.column_text(0) : "";
    s.reset();
    return fields;
  }

  test_support::TempDir dir_;
  Connection conn_;
};

std::filesystem::path capture(const std::string& name) {
  return test_support::testdata_dir() / "captures" / name;
}

TEST_F(ExtraFromCaptures, SoftflowdEndReasonAndReverseCounters) {
  store_capture(capture("softflowd-ipfix-bidir-synthhalf.pcap"));
  expect_every_flow_has({"136", "29305.1", "29305.2"});
  // flowEndReason is a number; the reverse octets a number, typed like octetDeltaCount.
  EXPECT_EQ(first_fields().find("\"136\": \""), std::string::npos) << first_fields();
}

TEST_F(ExtraFromCaptures, SoftflowdV9EndReasonAndIcmpv6TypeCode) {
  store_capture(capture("softflowd-v9-synth.pcap"));
  expect_every_flow_has({"136"});
  EXPECT_GT(rows_with("139"), 0);  // the ICMPv6 flows
}

TEST_F(ExtraFromCaptures, SoftflowdNanosecondEndTimes) {
  store_capture(capture("softflowd-ipfix-vlan-nano-synthhalf.pcap"));
  expect_every_flow_has({"156", "157"});
  // 2023 in nanoseconds since 1970: beyond 2^53, so a decimal string of 19 digits.
  const std::string fields = first_fields();
  const auto at = fields.find("\"157\": \"");
  ASSERT_NE(at, std::string::npos) << fields;
  EXPECT_EQ(fields.substr(at + 8, 3), "170") << fields;
}

TEST_F(ExtraFromCaptures, PmacctEndTime) {
  store_capture(capture("pmacct-nfprobe-ipfix-synthhalf.pcap"));
  expect_every_flow_has({"153"});
  const std::string fields = first_fields();
  EXPECT_NE(fields.find("\"153\": 1"), std::string::npos) << fields;  // milliseconds, a number
}

TEST_F(ExtraFromCaptures, VersionFiveHasNone) {
  EXPECT_GT(store_capture(capture("softflowd-v5-synth.pcap")), 0u);
  EXPECT_EQ(count("select count(*) from netflow_extra"), 0);
}

TEST_F(ExtraFromCaptures, CiscoVrfIds) {
  const auto shared = test_support::shared_captures_dir();
  if (shared.empty()) {
    GTEST_SKIP() << "the Cisco captures live only in ../shared/netflow-captures, absent here";
  }
  store_capture(shared / "cisco-asr9k-nfv9-pta101.pcap");
  expect_every_flow_has({"234", "235"});
  EXPECT_GT(rows_with("140"), 0);  // mplsTopLabelIPv6Address, on the MPLS flows
  const std::int64_t v9_rows = count("select count(*) from netflow_extra");
  store_capture(shared / "cisco-asr9k-ipfix-pta104.pcap");
  for (const char* key : {"302", "198"}) EXPECT_GT(rows_with(key), 0) << key;
  EXPECT_GT(rows_with("234"), v9_rows);
  store_capture(shared / "cisco-asr9k-ipfix-pta100.pcap");
  for (const char* key : {"153", "243"}) EXPECT_GT(rows_with(key), 0) << key;
}

}  // namespace
}  // namespace store
