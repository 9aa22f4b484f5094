#include "process/exporter_restarts.h"

#include <gtest/gtest.h>

#include <tuple>

#include "process/template_persistence.h"

namespace collector {
namespace {

// Each case: the uptime (ms) and export time (s) of a first datagram, then of the next one from
// the same exporter, and whether the next one shows a restart.
decoder::ExportHeader header(std::uint32_t uptime_ms, std::uint32_t secs, std::uint32_t source_id) {
  decoder::ExportHeader h;
  h.version = 9;
  h.uptime_ms = uptime_ms;
  h.export_secs = secs;
  h.source_id = source_id;
  return h;
}

struct Case {
  const char* name;
  std::uint32_t uptime1, secs1, uptime2, secs2;
  bool restart;
};

TEST(ExporterRestarts, ToldFromReorderingAndWraps) {
  constexpr std::uint32_t kDay = 86'400'000;
  const Case cases[] = {
      {"in order", kDay, 1'700'000'000, kDay + 1000, 1'700'000'001, false},
      {"late by 30 s", kDay, 1'700'000'000, kDay - 30'000, 1'699'999'970, false},
      {"late by an hour (buffered)", kDay, 1'700'000'000, kDay - 3'600'000, 1'699'996'400, false},
      {"restarted a minute ago", kDay, 1'700'000'000, 90'000, 1'700'000'300, true},
      {"restarted, uptime just under the old", kDay, 1'700'000'000, kDay - 120'000, 1'700'090'000,
       true},
      {"clock stepped, uptime went on", kDay, 1'700'000'000, kDay + 1000, 1'700'500'000, false},
      {"uptime wrapped", 0xFFFFF000u, 1'700'000'000, 5'000, 1'700'000'009, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExporterRestarts restarts;
    EXPECT_FALSE(restarts.restarted("192.0.2.1", header(c.uptime1, c.secs1, 7)));
    EXPECT_EQ(restarts.restarted("192.0.2.1", header(c.uptime2, c.secs2, 7)), c.restart);
    // Another source ID of the same address has a clock of its own.
    EXPECT_FALSE(restarts.restarted("192.0.2.1", header(c.uptime2, c.secs2, 8)));
  }
}

// A sender that makes up source IDs by the thousand fills the table with its own clocks: a real
// exporter's clock stays, and its restart is still seen.
TEST(ExporterRestarts, MadeUpSourceIdsDoNotPushOutAnotherExportersClock) {
  ExporterRestarts restarts;
  EXPECT_FALSE(restarts.restarted("192.0.2.1", header(86'400'000, 1'700'000'000, 0)));
  for (std::uint32_t id = 0; id < ExporterRestarts::kMaxExporters + 100; ++id)
    restarts.restarted("203.0.113.9", header(1000, 1'700'000'000, id));
  EXPECT_TRUE(restarts.restarted("192.0.2.1", header(90'000, 1'700'000'300, 0)));
}

decoder::TemplateField field(std::uint16_t type, std::uint16_t length,
                             std::optional<decoder::Column> column) {
  decoder::TemplateField f{};
  f.type = type;
  f.length = length;
  f.column = column;
  return f;
}

TEST(TemplatePersistence, KeptTemplatesDecodeAlike) {
  decoder::TemplateStore store;
  using decoder::TemplateField;
  store.learn("192.0.2.1", 7, 256,
              decoder::make_template(false, {field(1, 4, decoder::column_of_type(1)),
                                             field(8, 4, decoder::column_of_type(8))}));
  // An options template whose scope field (type 1, System) must not become IN_BYTES.
  store.learn("192.0.2.1", 7, 257,
              decoder::make_template(
                  true, {field(1, 4, std::nullopt), field(34, 4, decoder::column_of_type(34))}, 1));
  // An IPFIX-like template: an enterprise field and a variable-length one.
  TemplateField enterprise = field(5, 4, std::nullopt);
  enterprise.enterprise = 9;
  TemplateField variable = field(82, TemplateField::kVariableLength, decoder::column_of_type(82));
  variable.variable = true;
  store.learn("192.0.2.1:4739", 3, 256, decoder::make_template(false, {enterprise, variable}));
  const auto saved = saved_templates(store);
  ASSERT_EQ(saved.size(), 3u);
  decoder::TemplateStore restored;
  EXPECT_EQ(restore_templates(saved, restored), 3u);
  const std::tuple<const char*, std::uint32_t, std::uint16_t> keys[] = {
      {"192.0.2.1", 7, 256}, {"192.0.2.1", 7, 257}, {"192.0.2.1:4739", 3, 256}};
  for (const auto& [exporter, domain, id] : keys) {
    const auto* a = store.find(exporter, domain, id);
    const auto* b = restored.find(exporter, domain, id);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(a->same_layout(*b));
    for (std::size_t i = 0; i < a->fields.size(); ++i) {
      EXPECT_EQ(a->fields[i].column, b->fields[i].column);
      EXPECT_EQ(a->fields[i].enterprise, b->fields[i].enterprise);
      EXPECT_EQ(a->fields[i].variable, b->fields[i].variable);
    }
    EXPECT_EQ(a->scope_field_count, b->scope_field_count);
    EXPECT_EQ(a->record_length, b->record_length);
  }
  // Kinds it does not know and broken field lists are passed over.
  EXPECT_EQ(restore_templates({{"192.0.2.1", 1, 300, "ipfix-someday", "x"},
                               {"192.0.2.1", 1, 301, "template", "abc"}},
                              restored),
            0u);
}

}  // namespace
}  // namespace collector
