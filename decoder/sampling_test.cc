// The sampling that options data announce, given to the flows of the same exporter and domain
// that carry no interval of their own (version 9 and IPFIX).
#include <gtest/gtest.h>

#include "decoder/export_decoder.h"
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
  for (std::uint32_t domain = 1; domain <= SamplingTable::kMaxDomains; ++domain) {
    table.announce("e", domain, SamplingAnnouncement{std::nullopt, 2, std::nullopt});
  }
  EXPECT_EQ(table.find("e", 0), nullptr);
  EXPECT_NE(table.find("e", SamplingTable::kMaxDomains), nullptr);
}

}  // namespace
}  // namespace decoder
