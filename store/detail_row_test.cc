/*
 * Checks how a decoded flow record becomes a detail row. Records are filled by column name, then
 * passed to detail_insert_sql for the text and to detail_values for the bindings, and
 * statement_line joins the two into the printed line. Both walk the record's fields in the same
 * order, so each placeholder meets its own value. The padding of wide numbers and the delta-bytes
 * moves, which change a record in place, are tested on their own.
 */
#include "store/detail_row.h"

#include <gtest/gtest.h>

namespace store {
namespace {

using namespace std::string_literals;

TEST(DetailRow, StatementTextAndLineOfTheExample) {
  decoder::FlowRecord r;
  r.set("IN_BYTES", std::uint64_t{52});
  r.set("IN_PKTS", std::uint64_t{1});
  const std::string sql = detail_insert_sql(r);
  EXPECT_EQ(sql, " insert into netflow_detail(master_id , IN_BYTES, IN_PKTS)  values (? , ?, ?)");
  EXPECT_EQ(statement_line(sql, detail_values(7, r)), sql + " (7, 52, 1)");
}

// With the master id as the only value, statement_line adds a trailing comma, giving "(3,)".
TEST(DetailRow, EmptyMapNamesOnlyMasterId) {
  const decoder::FlowRecord r;
  const std::string sql = detail_insert_sql(r);
  EXPECT_EQ(sql, " insert into netflow_detail(master_id )  values (? )");
  EXPECT_EQ(statement_line(sql, detail_values(3, r)), sql + " (3,)");
}

TEST(DetailRow, LineRendersEveryKindOnOneLine) {
  decoder::FlowRecord r;
  r.set("IPV4_SRC_ADDR", "192.0.2.1"s);
  r.set("IF_NAME", "it's\n\\x"s);
  // 2^64 - 1 is above the int64_t maximum, so it is bound as decimal text and appears in quotes on
  // the line.
  r.set("IN_BYTES", std::uint64_t{18446744073709551615ull});
  // The s suffix keeps the leading NUL; a plain literal would end there and give an empty string.
  r.set("layer2packetSectionData", decoder::Bytes{"\x00\xff"s});
  r.set("NF_F_INGRESS_ACL_ID", decoder::WideUnsigned{"\x01"s});
  const auto values = detail_values(1, r);
  // Index 0 is the master id, so the third field set is at index 3.
  EXPECT_EQ(std::get<std::string>(values[3]), "18446744073709551615");
  EXPECT_EQ(std::get<BlobValue>(values[5]).bytes, std::string(17, '\0') + "\x01");
  const std::string line = statement_line("S", values);
  EXPECT_EQ(line,
            "S (1, '192.0.2.1', 'it\\'s\\n\\\\x', '18446744073709551615', x'00ff', "
            "x'000000000000000000000000000000000001')");
}

// An exporter's texts reach the terminal only in visible form: nothing in them can move the
// cursor, start a control sequence, break the line or reorder what follows. The bound value
// stays as decoded.
TEST(DetailRow, LineShowsHiddenControlsEscaped) {
  // The last case holds characters just outside the escaped ranges, such as U+00A0 after U+009F
  // and U+206A after U+2069. The CSI literal is split because "\x9b31" would read as one hex
  // escape.
  const struct {
    std::string text, shown;
  } cases[] = {
      {"a\x1b[2Jb"s, "'a\\x1b[2Jb'"},
      {"del\x7f"s, "'del\\x7f'"},
      {"csi\xc2\x9b"
       "31m"s,
       "'csi\\x9b31m'"},
      {"c1\xc2\x80\xc2\x9f"s, "'c1\\x80\\x9f'"},
      {"line\xe2\x80\xa8para\xe2\x80\xa9"s, "'line\\u2028para\\u2029'"},
      {"\xe2\x80\xaegpj.exe"s, "'\\u202egpj.exe'"},
      {"\xe2\x80\xaa\xe2\x80\xad\xe2\x81\xa6\xe2\x81\xa9"s, "'\\u202a\\u202d\\u2066\\u2069'"},
      {"kept: \xc2\xa0\xe2\x80\x8f \xe2\x81\xaa \xc3\xa9 \xf0\x9f\x98\x80"s,
       "'kept: \xc2\xa0\xe2\x80\x8f \xe2\x81\xaa \xc3\xa9 \xf0\x9f\x98\x80'"},
  };
  for (const auto& c : cases) {
    decoder::FlowRecord r;
    r.set("IF_NAME", c.text);
    const auto values = detail_values(1, r);
    EXPECT_EQ(std::get<std::string>(values[1]), c.text);
    EXPECT_EQ(statement_line("S", values), "S (1, " + c.shown + ")");
  }
}

// Zeros go in front, as the most significant byte comes first: 12 bytes get 6, 16 get 2, and 18
// come back unchanged.
TEST(DetailRow, WideFormPadsToEighteenBytes) {
  const std::string twelve(12, '\x7f'), sixteen(16, '\x80');
  EXPECT_EQ(wide_form(twelve), std::string(6, '\0') + twelve);
  EXPECT_EQ(wide_form(sixteen), std::string(2, '\0') + sixteen);
  EXPECT_EQ(wide_form(std::string(18, '\x01')), std::string(18, '\x01'));
}

TEST(DetailRow, DeltaBytesMoves) {
  decoder::FlowRecord r;
  r.set("OUT_BYTES", std::uint64_t{1});
  r.set("NF_F_FWD_FLOW_DELTA_BYTES", std::uint64_t{100});
  r.set("NF_F_REV_FLOW_DELTA_BYTES", std::uint64_t{200});
  r.set("PROTOCOL", std::uint64_t{6});
  // The forward 100 replaces the 1 in OUT_BYTES at its place; IN_BYTES is new, so it lands after
  // PROTOCOL. Four fields become three.
  EXPECT_TRUE(move_delta_bytes(r));
  ASSERT_EQ(r.data.size(), 3u);
  EXPECT_EQ(decoder::column_name(r.data[0].column), "OUT_BYTES");
  EXPECT_EQ(std::get<std::uint64_t>(r.data[0].value), 100u);
  EXPECT_EQ(decoder::column_name(r.data[1].column), "PROTOCOL");
  EXPECT_EQ(decoder::column_name(r.data[2].column), "IN_BYTES");
  EXPECT_EQ(std::get<std::uint64_t>(r.data[2].value), 200u);

  // The forward move runs first, so OUT_BYTES precedes IN_BYTES although the reverse field was set
  // first.
  decoder::FlowRecord both_new;
  both_new.set("NF_F_REV_FLOW_DELTA_BYTES", std::uint64_t{2});
  both_new.set("NF_F_FWD_FLOW_DELTA_BYTES", std::uint64_t{1});
  EXPECT_TRUE(move_delta_bytes(both_new));
  EXPECT_EQ(detail_insert_sql(both_new),
            " insert into netflow_detail(master_id , OUT_BYTES, IN_BYTES)  values (? , ?, ?)");

  decoder::FlowRecord reverse_only;
  reverse_only.set("NF_F_REV_FLOW_DELTA_BYTES", std::uint64_t{2});
  // The result reports the forward move alone: here it is false even though the reverse value has
  // moved to IN_BYTES.
  EXPECT_FALSE(move_delta_bytes(reverse_only));
}

}  // namespace
}  // namespace store
