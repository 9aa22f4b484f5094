/*
 * Pins the exact text the JSON writer produces. Single values and the end of a payload are
 * compared with literal strings. Rows written straight from SQLite's arguments are compared with
 * the same rows written from copied values, and a whole body goes through Python's json module and
 * back. A change of spacing, escaping or number format fails here even if the result is still
 * valid JSON.
 */
#include "format/json_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "tests/support/temp_dir.h"
#include "tests/support/upload_text.h"

namespace format {
namespace {

using namespace std::string_literals;

// The initialiser's type picks the storage class: std::int64_t{42} gives "42", while the double
// 1.0 gives "1.0".
struct ValueCase {
  DbValue value;
  std::string json;
};

TEST(JsonWriter, ValuesTakeTheirExactTextForm) {
  // The doubles sit on both sides of the switch to exponent form: 1e15 is written out but 1e16 is
  // not, and 0.0001 is but 1e-5 is not. U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600,
  // whose upper ten bits give d83d and lower ten de00. The s suffix keeps the blob's leading zero
  // byte, which a plain C string would end at.
  const ValueCase cases[] = {
      {std::int64_t{42}, "42"},
      {std::int64_t{-7}, "-7"},
      {Null{}, "null"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.5, "-0.5"},
      {1e300, "1e+300"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123.456, "123.456"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {1700000000.25, "1700000000.25"},
      {"plain/slash"s, "\"plain/slash\""},
      {"caf\xc3\xa9"s, "\"caf\\u00e9\""},
      {"\xf0\x9f\x98\x80"s, "\"\\ud83d\\ude00\""},
      {"a\tb\nc\rd\be\ff"s, "\"a\\tb\\nc\\rd\\be\\ff\""},
      {"q\"b\\"s, "\"q\\\"b\\\\\""},
      {"\x01\x1f\x7f"s, "\"\\u0001\\u001f\\u007f\""},
      {"bad\xff"s, "\"bad\\ufffd\""},
      {Blob{"\x00\x01\xab"s}, "\"0001ab\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_value(out, c.value);
    EXPECT_EQ(out, c.json);
  }
  std::string out;
  // The division gives infinity, which JSON cannot express, so the writer must throw.
  EXPECT_THROW(append_json_value(out, DbValue{1.0 / 0.0}), JsonError);
}

// A row written from where SQLite has it reads as the same row's values do, NULL runs of any
// length and place included.
TEST(JsonWriter, RowsAsReadTakeTheFormOfTheirValues) {
  std::string long_run = "1";
  // Gives 119 values, a 1 and then 118 nulls. The rows below end with that run, close it with a 2,
  // or replace the 1 to make every value null.
  for (int i = 0; i < 118; ++i) long_run += ", null";
  const std::string rows[] = {
      "42, -9223372036854775807, null, 0.1, 1e300, 'caf\xc3\xa9 \"\x01', x'0001ab', ''",
      "null, null, 1, null, 'a', null, null",
      "null",
      long_run,
      long_run + ", 2",
      "null" + long_run.substr(1),
  };
  store::Database db(":memory:", 100);
  std::string direct;
  store::StoredRow values;
  // Both forms are made inside the callback, from one argument list, because SQLite's function
  // arguments are valid only during the call.
  db.define_function("row", [&](const store::RowValues& row) {
    direct.clear();
    append_json_row(direct, row);
    values = store::read_row(row);
  });
  for (const std::string& row : rows) {
    db.cached("select row(" + row + ")").step();
    std::string from_values;
    append_json_row(from_values, values);
    EXPECT_EQ(direct, from_values) << row.substr(0, 60);
  }
  // Agreement alone would miss a mistake common to both paths, so the first row is run again and
  // compared with literal text.
  db.cached("select row(" + rows[0] + ")").step();
  EXPECT_EQ(direct,
            "[42, -9223372036854775807, null, 0.1, 1e+300, \"caf\\u00e9 \\\"\\u0001\", "
            "\"0001ab\", \"\"]");
}

// The rows differ in length and mix every storage class, with negative and very large or small
// numbers, to give the Python comparison varied input.
std::string sample_body() {
  const DbRow master = {std::int64_t{1}, std::int64_t{42}, "192.0.2.7"s, "2055"s,
                        "1700000000.123456"s};
  const std::vector<DbRow> detail = {{std::int64_t{1}, std::int64_t{1}, Null{}, "52"s,
                                      "caf\xc3\xa9 \xf0\x9f\x98\x80 \"x\"\t/"s, 0.1, 1e300},
                                     {std::int64_t{2}, std::int64_t{1}, Blob{"\xff"s}, -3.5e-7,
                                      std::int64_t{-9223372036854775807LL}}};
  return test_support::upload_text(master, detail, "s3cr\xc3\xa9t", "42");
}

TEST(JsonWriter, PayloadHasTheMembersInOrderAndMasksTheToken) {
  std::string rows = begin_rows({std::int64_t{3}, "acme"s, "10.0.0.1"s, "9"s, "1.5"s});
  end_rows(rows);
  // The ends are appended in place, so each document starts from its own copy of the finished
  // rows. With no detail row added, the array must close as [].
  std::string body = rows;
  append_payload_end(body, "tok\"en", "acme");
  std::string masked = rows;
  append_masked_payload_end(masked, "acme");
  EXPECT_EQ(body,
            "{\"master\": [3, \"acme\", \"10.0.0.1\", \"9\", \"1.5\"], \"detail\": [], "
            "\"auth_token\": \"tok\\\"en\", \"organization_id\": \"acme\"}");
  EXPECT_EQ(masked,
            "{\"master\": [3, \"acme\", \"10.0.0.1\", \"9\", \"1.5\"], \"detail\": [], "
            "\"auth_token\": \"********\", \"organization_id\": \"acme\"}");
}

// An independent encoder with the same form (Python's json.dumps with its defaults) must read
// our text and write it back unchanged.
TEST(JsonWriter, MatchesPythonJsonDumps) {
  test_support::TempDir dir;
  const auto body_file = dir.path() / "body.json";
  const std::string body = sample_body();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // Python opens it.
  std::ofstream(body_file) << body;
  const std::string command =
      "python3 -c 'import json,sys; b=open(sys.argv[1]).read(); "
      "sys.stdout.write(json.dumps(json.loads(b)))' " +
      body_file.string();
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string python;
  char buffer[4096];
  for (std::size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) python.append(buffer, n);
  // A Python error, such as text it cannot parse, shows up as a non-zero exit status.
  ASSERT_EQ(pclose(pipe), 0);
  EXPECT_EQ(python, body);
  for (const unsigned char c : body) EXPECT_TRUE(c >= 0x20 && c < 0x7f);
}

}  // namespace
}  // namespace format
