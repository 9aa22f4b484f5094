// The elements of a record that have no column: kept in record order when asked for, with their
// enterprise numbers and exact bytes; skipped otherwise.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "decoder/export_decoder.h"
#include "tests/support/netflow_builder.h"

namespace decoder {
namespace {

using namespace std::string_literals;
using test_support::Ipfix;
using test_support::V9;

constexpr unsigned kVariable = 65535;
constexpr DecodeOptions kKeepExtra{.keep_extra = true};

using Element = std::tuple<unsigned, std::optional<std::uint32_t>, std::string>;

std::vector<Element> extra_of(const FlowRecord& r) {
  std::vector<Element> out;
  r.extra.for_each([&](std::uint16_t id, std::optional<std::uint32_t> pen, std::string_view b) {
    out.emplace_back(id, pen, std::string(b));
  });
  return out;
}

TEST(ExtraElements, IpfixKeepsEveryElementWithoutAColumnInRecordOrder) {
  const std::string tmpl =
      Ipfix()
          .templates(300, {{1, 4}, {1, 4, 29305}, {136, 1}, {82, kVariable, 9}, {243, 2}, {243, 2}})
          .bytes();
  const std::string data = Ipfix()
                               .set(300,
                                    "\0\0\0\x0a\0\0\0\xff\x03\x03"
                                    "abc\0\x0a\0\x14"s)
                               .bytes();
  const std::vector<Element> expected = {{1, 29305, "\0\0\0\xff"s},
                                         {136, std::nullopt, "\x03"s},
                                         {82, 9, "abc"s},
                                         {243, std::nullopt, "\0\x0a"s},
                                         {243, std::nullopt, "\0\x14"s}};
  {
    TemplateStore store;
    decode_export(tmpl, store, "e", 1, kKeepExtra);
    const auto p = decode_export(data, store, "e", 1, kKeepExtra);
    ASSERT_EQ(p.flows.size(), 1u);
    ASSERT_EQ(p.flows[0].data.size(), 1u);  // IN_BYTES, the one element with a column
    EXPECT_EQ(extra_of(p.flows[0]), expected);
  }
  {  // Not asked for: nothing kept.
    TemplateStore store;
    decode_export(tmpl, store, "e", 1);
    const auto p = decode_export(data, store, "e", 1);
    ASSERT_EQ(p.flows.size(), 1u);
    EXPECT_TRUE(p.flows[0].extra.empty());
  }
}

// A template of nothing but elements without a column still yields one flow per record, with no
// column set and every element kept.
TEST(ExtraElements, ATemplateWithoutColumnsStillYieldsFlows) {
  const std::string end_ms = "\0\0\x01\x8b\xcf\xe5\x68\x7b"s;
  {
    TemplateStore store;
    const auto p = decode_export(Ipfix()
                                     .templates(400, {{136, 1}, {153, 8}})
                                     .set(400, "\x02"s + end_ms + "\x01"s + end_ms)
                                     .bytes(),
                                 store, "e", 1, kKeepExtra);
    ASSERT_EQ(p.flows.size(), 2u);
    EXPECT_TRUE(p.flows[1].data.empty());
    EXPECT_EQ(extra_of(p.flows[1]),
              (std::vector<Element>{{136, std::nullopt, "\x01"s}, {153, std::nullopt, end_ms}}));
  }
  {
    TemplateStore store;
    const auto p = decode_export(V9().templates(400, {{136, 1}, {153, 8}})
                                     .flowset(400, "\x02"s + end_ms + "\0\0\0"s)
                                     .bytes(),
                                 store, "e", 1, kKeepExtra);
    ASSERT_EQ(p.flows.size(), 1u);
    EXPECT_TRUE(p.flows[0].data.empty());
    EXPECT_EQ(extra_of(p.flows[0]),
              (std::vector<Element>{{136, std::nullopt, "\x02"s}, {153, std::nullopt, end_ms}}));
  }
}

// Held in the record while small, on the heap past that: copies and moves keep every element in
// both forms, a moved-from or released record holds nothing, and release gives the heap back.
TEST(ExtraElements, CopiesMovesAndReleasesInBothForms) {
  for (const std::size_t count : {1u, 3u, 40u}) {
    SCOPED_TRACE(count);
    ExtraElements original;
    std::vector<Element> expected;
    for (std::size_t i = 0; i < count; ++i) {
      const std::optional<std::uint32_t> pen =
          i % 2 ? std::optional<std::uint32_t>(29305) : std::nullopt;
      const std::string bytes(i % 5 + 1, static_cast<char>('a' + i % 26));
      original.add(static_cast<std::uint16_t>(200 + i), pen, bytes);
      expected.emplace_back(200 + i, pen, bytes);
    }
    FlowRecord record;
    record.extra = original;
    EXPECT_EQ(extra_of(record), expected);
    EXPECT_EQ(record.extra.heap_bytes() > 0, count == 40u);

    FlowRecord moved;
    moved.extra = std::move(record.extra);
    EXPECT_EQ(extra_of(moved), expected);
    EXPECT_EQ(moved.extra, original);
    EXPECT_TRUE(record.extra.empty());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(record.extra.heap_bytes(), 0u);

    FlowRecord copied = moved;  // a copy owns its bytes: the original may go
    moved.extra.release();
    EXPECT_TRUE(moved.extra.empty());
    EXPECT_EQ(moved.extra.heap_bytes(), 0u);
    EXPECT_EQ(extra_of(copied), expected);
    copied.extra.add(7, std::nullopt, "x");
    EXPECT_NE(copied.extra, original);
  }
}

}  // namespace
}  // namespace decoder
