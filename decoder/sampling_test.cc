// The sampling that options data announce, given to the flows of the same exporter and domain
// that carry no interval of their own (version 9 and IPFIX).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "decoder/export_decoder.h"
#include "decoder/sampling_table.h"
#include "tests/support/netflow_builder.h"

namespace decoder {
namespace {

using namespace std::string_literals;
using test_support::Ipfix;
using test_support::V9;

std::uint64_t number(const FlowRecord& r, const char* name) {
  const FieldValue* v = r.find(name);
  return v && std::holds_alternative<std::uint64_t>(*v) ? std::get<std::uint64_t>(*v) : ~0ull;
}

bool sampled(const FlowRecord& r) { return r.find("SAMPLING_INTERVAL") != nullptr; }

TEST(Sampling, IpfixSelectorsAnnounceTheirIntervalAndFlowsFindThemById) {
  TemplateStore store;
  // Selector 1: systematic 1 in 100 (samplingPacketInterval); selector 2: random 1 out of 256
  // (samplingSize / samplingPopulation, with a samplingPacketInterval of 1 beside them, as
  // Cisco sends it).
  decode_export(Ipfix(5)
                    .options(256, 1, {{302, 4}, {304, 2}, {305, 4}})
                    .options(257, 1, {{302, 4}, {304, 2}, {305, 4}, {309, 4}, {310, 4}})
                    .templates(300, {{302, 4}, {4, 1}})
                    .set(256, "\0\0\0\x01\0\x01\0\0\0\x64"s)
                    .set(257, "\0\0\0\x02\0\x03\0\0\0\x01\0\0\0\x01\0\0\x01\0"s)
                    .bytes(),
                store, "e", 1);
  const auto p = decode_export(
      Ipfix(5).set(300, "\0\0\0\x01\x06\0\0\0\x02\x11\0\0\0\x09\x01"s).bytes(), store, "e", 1);
  ASSERT_EQ(p.flows.size(), 3u);
  EXPECT_EQ(number(p.flows[0], "SAMPLING_INTERVAL"), 100u);
  EXPECT_EQ(number(p.flows[0], "SAMPLING_ALGORITHM"), 1u);
  EXPECT_EQ(number(p.flows[1], "SAMPLING_INTERVAL"), 256u);
  EXPECT_EQ(number(p.flows[1], "SAMPLING_ALGORITHM"), 2u);
  EXPECT_FALSE(sampled(p.flows[2]));  // selector 9 was never announced

  // Another domain of the same exporter heard nothing.
  decode_export(Ipfix(6).templates(300, {{302, 4}, {4, 1}}).bytes(), store, "e", 1);
  EXPECT_FALSE(sampled(
      decode_export(Ipfix(6).set(300, "\0\0\0\x01\x06"s).bytes(), store, "e", 1).flows.at(0)));
}

TEST(Sampling, SingleAnnouncementWithoutIdServesEveryFlowAnnouncedBefore) {
  TemplateStore store;
  // softflowd's shape: scope meteringProcessId, samplingPacketInterval, selectorAlgorithm.
  decode_export(Ipfix()
                    .options(256, 1, {{143, 4}, {305, 4}, {304, 2}})
                    .templates(300, {{4, 1}, {5, 1}, {7, 2}})
                    .bytes(),
                store, "e", 1);
  const auto p = decode_export(Ipfix()
                                   .set(300, "\x06\0\0\x50"s)  // before the announcement: stays
                                   .set(256, "\0\0\0\x07\0\0\0\x04\0\x01"s)
                                   .set(300, "\x11\0\0\x35"s)
                                   .bytes(),
                               store, "e", 1);
  ASSERT_EQ(p.flows.size(), 2u);
  EXPECT_FALSE(sampled(p.flows[0]));
  EXPECT_EQ(number(p.flows[1], "SAMPLING_INTERVAL"), 4u);
  EXPECT_EQ(number(p.flows[1], "SAMPLING_ALGORITHM"), 1u);
  // Kept for the following messages.
  EXPECT_EQ(
      number(decode_export(Ipfix().set(300, "\x01\0\0\x01"s).bytes(), store, "e", 1).flows.at(0),
             "SAMPLING_INTERVAL"),
      4u);
}

TEST(Sampling, Version9SamplerOptionsAndFlowsWithTheirOwnInterval) {
  TemplateStore store;
  // Sampler 3 random 1 in 50 (FLOW_SAMPLER_ID, _MODE, _RANDOM_INTERVAL); sampler 4 by
  // SAMPLING_INTERVAL and SAMPLING_ALGORITHM. Scope System.
  decode_export(V9(9)
                    .options(256, {{1, 4}}, {{48, 1}, {49, 1}, {50, 4}})
                    .options(257, {{1, 4}}, {{48, 1}, {34, 4}, {35, 1}})
                    .templates(300, {{48, 1}, {4, 1}, {7, 2}})
                    .templates(301, {{4, 1}, {34, 4}})
                    .flowset(256, "\0\0\0\0\x03\x02\0\0\0\x32"s)
                    .flowset(257, "\0\0\0\0\x04\0\0\0\x0a\x01"s)
                    .bytes(),
                store, "r");
  const auto p = decode_export(
      V9(9).flowset(300, "\x03\x06\0\x50\x04\x11\0\x35"s).flowset(301, "\x06\0\0\0\x07"s).bytes(),
      store, "r");
  ASSERT_EQ(p.flows.size(), 3u);
  EXPECT_EQ(number(p.flows[0], "SAMPLING_INTERVAL"), 50u);
  EXPECT_EQ(number(p.flows[0], "SAMPLING_ALGORITHM"), 2u);
  EXPECT_EQ(number(p.flows[1], "SAMPLING_INTERVAL"), 10u);
  EXPECT_EQ(number(p.flows[1], "SAMPLING_ALGORITHM"), 1u);
  // Its own interval stands; with two samplers announced and none named, no guess is made.
  EXPECT_EQ(number(p.flows[2], "SAMPLING_INTERVAL"), 7u);
  EXPECT_EQ(p.flows[2].find("SAMPLING_ALGORITHM"), nullptr);
  // Another Source ID of the same exporter heard nothing.
  decode_export(V9(10).templates(300, {{48, 1}, {4, 1}, {7, 2}}).bytes(), store, "r");
  EXPECT_FALSE(sampled(
      decode_export(V9(10).flowset(300, "\x03\x06\0\x50"s).bytes(), store, "r").flows.at(0)));
}

TEST(Sampling, AnnouncementsAreBounded) {
  SamplingTable table;
  for (std::uint64_t id = 0; id <= SamplingTable::kMaxPerDomain; ++id) {
    table.announce("e", 0, SamplingAnnouncement{id, id + 1, std::nullopt});
  }
  ASSERT_NE(table.find("e", 0), nullptr);
  EXPECT_EQ(table.find("e", 0)->find(0), nullptr);  // the oldest went
  EXPECT_EQ(table.find("e", 0)->find(SamplingTable::kMaxPerDomain)->interval,
            SamplingTable::kMaxPerDomain + 1);
  for (std::uint32_t domain = 1; domain <= SamplingTable::kMaxPerAddress; ++domain) {
    table.announce("e", domain, SamplingAnnouncement{std::nullopt, 2, std::nullopt});
  }
  EXPECT_EQ(table.find("e", 0), nullptr);
  EXPECT_NE(table.find("e", SamplingTable::kMaxPerAddress), nullptr);
}

// A flood of announcements forgets the flooder's own: past its share its oldest domain, and when
// the table is full, the oldest of the address that holds the most; between equals, the one that
// came last. The IPFIX sessions of one address share its share.
TEST(Sampling, AFloodOfAnnouncementsForgetsOnlyTheFloodersOwn) {
  constexpr std::size_t kFlood = SamplingTable::kMaxAnnouncements + 100;
  const auto session = [](const char* address, std::size_t i) {
    return std::string(address) + ":" + std::to_string(1000 + i % 30000);
  };
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> sender;  // of the i-th announcement, in domain i
    std::size_t first, held;  // the flood's announcements held in the end: [first, first + held)
    bool last_held = false;   // and the last one besides
  } cases[] = {
      {"one address, a session per domain", [&](std::size_t i) { return session("192.0.2.9", i); },
       kFlood - SamplingTable::kMaxPerAddress, SamplingTable::kMaxPerAddress},
      {"one IPv6 address, a session per domain",
       [&](std::size_t i) { return session("[2001:db8::9]", i); },
       kFlood - SamplingTable::kMaxPerAddress, SamplingTable::kMaxPerAddress},
      {"an address per domain",
       [](std::size_t i) {
         return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256);
       },
       0, SamplingTable::kMaxAnnouncements - 3, true},
  };
  const SamplingAnnouncement one{std::nullopt, 2, std::nullopt};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplingTable table;
    table.announce("192.0.2.1", 7, SamplingAnnouncement{std::nullopt, 100, std::nullopt});
    table.announce("[2001:db8::1]:4739", 7, SamplingAnnouncement{std::nullopt, 50, std::nullopt});
    for (std::size_t i = 0; i < kFlood; ++i) {
      table.announce(c.sender(i), static_cast<std::uint32_t>(i), one);
    }
    ASSERT_NE(table.find("192.0.2.1", 7), nullptr);
    EXPECT_EQ(table.find("192.0.2.1", 7)->find(std::nullopt)->interval, 100u);
    ASSERT_NE(table.find("[2001:db8::1]:4739", 7), nullptr);
    EXPECT_EQ(table.find("[2001:db8::1]:4739", 7)->find(std::nullopt)->interval, 50u);
    EXPECT_EQ(table.size(), 2 + c.held + (c.last_held ? 1 : 0));
    if (c.last_held) {
      EXPECT_NE(table.find(c.sender(kFlood - 1), kFlood - 1), nullptr);
    }
    const auto held = [&](std::size_t i) {
      return table.find(c.sender(i), static_cast<std::uint32_t>(i)) != nullptr;
    };
    if (c.first > 0) {
      EXPECT_FALSE(held(c.first - 1));
    }
    EXPECT_TRUE(held(c.first));
    EXPECT_TRUE(held(c.first + c.held - 1));
    if (c.first + c.held < kFlood) {
      EXPECT_FALSE(held(c.first + c.held));
    }
  }
}

// After a flood of made-up addresses has filled the table, an exporter that comes later has its
// sampling kept: the flood's newest pays for it.
TEST(Sampling, AnExporterThatComesAfterAFloodIsKept) {
  SamplingTable table;
  const SamplingAnnouncement one{std::nullopt, 2, std::nullopt};
  for (std::size_t i = 0; i < SamplingTable::kMaxAnnouncements + 10; ++i) {
    table.announce("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0, one);
  }
  table.announce("192.0.2.1", 7, SamplingAnnouncement{std::nullopt, 100, std::nullopt});
  ASSERT_NE(table.find("192.0.2.1", 7), nullptr);
  EXPECT_EQ(table.size(), SamplingTable::kMaxAnnouncements);
  EXPECT_NE(table.find("10.0.0.0", 0), nullptr);  // those that came first stay too
}

TEST(Sampling, TheAddressThatHoldsTheMostPaysWhenTheTableIsFull) {
  SamplingTable table;
  const SamplingAnnouncement one{std::nullopt, 2, std::nullopt};
  table.announce("192.0.2.1", 7, one);
  for (std::uint32_t domain = 0; domain < SamplingTable::kMaxPerAddress; ++domain) {
    table.announce("192.0.2.9:" + std::to_string(1000 + domain), domain, one);
  }
  const std::size_t others = SamplingTable::kMaxAnnouncements - SamplingTable::kMaxPerAddress - 1;
  for (std::size_t i = 0; i < others + 10; ++i) {
    table.announce("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256), 0, one);
  }
  EXPECT_EQ(table.size(), SamplingTable::kMaxAnnouncements);
  for (std::uint32_t domain = 0; domain < 10; ++domain) {
    EXPECT_EQ(table.find("192.0.2.9:" + std::to_string(1000 + domain), domain), nullptr);
  }
  EXPECT_NE(table.find("192.0.2.9:1010", 10), nullptr);
  EXPECT_NE(table.find("192.0.2.1", 7), nullptr);
  EXPECT_NE(table.find("10.0.0.0", 0), nullptr);
}

}  // namespace
}  // namespace decoder
