/*
 * Turns learned templates, announced sampling and exporter clocks into rows of one shape, and
 * reads such rows back. What a row holds is told by its kind; the rest is packed into its `fields`
 * as bytes whose layout depends on that kind. The savers for sampling and clocks append to a list,
 * which may be the one `saved_templates` returned. Each restore function goes through the whole
 * list, takes the rows of its own kinds and passes over those it can't read, so one bad row does
 * not cost the others. A change to a layout has to be made on both the writing and the reading
 * side.
 */
#include "process/template_persistence.h"

#include "decoder/byte_reader.h"
#include "decoder/exporter_session.h"
#include "decoder/field_table.h"

namespace collector {
namespace {

// These words are stored in the rows. If one changes, rows kept under the old word are passed over
// when restoring.
constexpr const char* kTemplateKind = "template";
constexpr const char* kOptionsKind = "options";
constexpr const char* kSamplingKind = "sampling";
constexpr const char* kClockKind = "clock";
// A sampling row: flags (1 byte), the interval (8), then the sampler ID (8) and the algorithm
// (8) when their flags are set.
constexpr std::uint8_t kHasSamplerId = 1, kHasAlgorithm = 2;

// Per field: type (2 bytes), length (2), flags (1), then the enterprise number (4) and the
// column's name (1 byte of length, then the name) when their flags are set.
constexpr std::uint8_t kHasColumn = 1, kHasEnterprise = 2, kVariable = 4;

// High byte first, whatever the machine's own order: 0x0102 becomes the bytes 01 02. `put32` and
// `put64` build on this.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v >> 32));
  put32(out, static_cast<std::uint32_t>(v & 0xFFFFFFFF));
}

// The high half is read in a statement of its own, because C++ does not fix which operand of `|`
// is evaluated first. The caller checks that 8 bytes are left.
std::uint64_t read64(decoder::ByteReader& r) {
  const std::uint64_t high = r.u32();
  return (high << 32) | r.u32();
}

// One field of type 8 and length 4 with no flags, in a template without scope fields, gives 7
// bytes: 00 00, then 00 08 00 04 00. Whether it is an options template is not in the text; the
// row's kind tells that.
std::string encode(const decoder::Template& t) {
  std::string out;
  put16(out, static_cast<std::uint16_t>(t.scope_field_count));
  for (const auto& f : t.fields) {
    put16(out, f.type);
    put16(out, f.length);
    const std::uint8_t flags = (f.column ? kHasColumn : 0) | (f.enterprise ? kHasEnterprise : 0) |
                               (f.variable ? kVariable : 0);
    out.push_back(static_cast<char>(flags));
    if (f.enterprise) put32(out, *f.enterprise);
    if (f.column) {
      const std::string_view name = decoder::column_name(*f.column);
      // The length has one byte, so a name can be read back only if it has at most 255 bytes.
      out.push_back(static_cast<char>(name.size()));
      out.append(name);
    }
  }
  return out;
}

// The fields, or nullopt when the text is not one `encode` wrote (or names a column this build
// does not have).
std::optional<std::vector<decoder::TemplateField>> decode(std::string_view text,
                                                          std::size_t& scope) {
  decoder::ByteReader r(text);
  if (!r.has(2)) return std::nullopt;
  scope = r.u16();
  std::vector<decoder::TemplateField> fields;
  // No field count is stored: fields are read until the text ends, and a remainder too short for a
  // field refuses the whole template.
  while (!r.rest().empty()) {
    if (!r.has(5)) return std::nullopt;
    decoder::TemplateField f{};
    f.type = r.u16();
    f.length = r.u16();
    const std::uint8_t flags = r.u8();
    f.variable = (flags & kVariable) != 0;
    if (flags & kHasEnterprise) {
      if (!r.has(4)) return std::nullopt;
      f.enterprise = r.u32();
    }
    if (flags & kHasColumn) {
      if (!r.has(1)) return std::nullopt;
      const std::size_t n = r.u8();
      if (!r.has(n)) return std::nullopt;
      f.column = decoder::column_of_name(r.bytes(n));
      if (!f.column) return std::nullopt;
    }
    if (f.length == 0) return std::nullopt;
    fields.push_back(f);
  }
  // The scope fields are counted among the fields: a scope of 2 with two fields passes, a scope of
  // 3 does not.
  if (fields.empty() || scope > fields.size()) return std::nullopt;
  return fields;
}

}  // namespace

std::vector<store::SavedTemplate> saved_templates(const decoder::TemplateStore& templates) {
  std::vector<store::SavedTemplate> saved;
  saved.reserve(templates.size());
  templates.for_each([&](const std::string& exporter, std::uint32_t source_id, std::uint16_t id,
                         const decoder::Template& t) {
    // A TCP connection's templates end with it: a restart ends the connection.
    if (decoder::is_stream_session(exporter)) return;
    saved.push_back(
        {exporter, source_id, id, t.is_options ? kOptionsKind : kTemplateKind, encode(t)});
  });
  return saved;
}

std::size_t restore_templates(const std::vector<store::SavedTemplate>& saved,
                              decoder::TemplateStore& templates) {
  std::size_t restored = 0;
  for (const auto& s : saved) {
    const bool options = s.kind == kOptionsKind;
    if (!options && s.kind != kTemplateKind) continue;
    std::size_t scope = 0;
    auto fields = decode(s.fields, scope);
    if (!fields) continue;
    templates.learn(s.exporter, s.domain, s.template_id,
                    decoder::make_template(options, std::move(*fields), scope));
    ++restored;
  }
  return restored;
}

void save_sampling(const decoder::SamplingTable& sampling, std::vector<store::SavedTemplate>& out) {
  // Runs on over all exporters and domains instead of starting again for each. `restore_sampling`
  // does not read it.
  std::uint16_t index = 0;  // keeps apart the rows of one domain
  sampling.for_each([&](const std::string& exporter, std::uint32_t domain,
                        const decoder::SamplingAnnouncement& a) {
    if (decoder::is_stream_session(exporter)) return;
    // The row is 9 bytes long, plus 8 for each optional value: an interval with only a sampler ID
    // takes 17.
    std::string fields;
    fields.push_back(
        static_cast<char>((a.sampler_id ? kHasSamplerId : 0) | (a.algorithm ? kHasAlgorithm : 0)));
    put64(fields, a.interval);
    if (a.sampler_id) put64(fields, *a.sampler_id);
    if (a.algorithm) put64(fields, *a.algorithm);
    out.push_back({exporter, domain, index++, kSamplingKind, std::move(fields)});
  });
}

void save_clocks(const ExporterRestarts& restarts, std::vector<store::SavedTemplate>& out) {
  for (const ExporterRestarts::Kept& clock : restarts.kept()) {
    std::string fields;
    put32(fields, clock.uptime_ms);
    // The cast keeps the bits, so a negative value comes back unchanged through the opposite cast
    // in `restore_clocks`.
    put64(fields, static_cast<std::uint64_t>(clock.boot_ms));
    out.push_back({clock.exporter, clock.source_id, 0, kClockKind, std::move(fields)});
  }
}

std::size_t restore_sampling(const std::vector<store::SavedTemplate>& saved,
                             decoder::SamplingTable& sampling) {
  std::size_t restored = 0;
  for (const auto& s : saved) {
    if (s.kind != kSamplingKind) continue;
    decoder::ByteReader r(s.fields);
    if (!r.has(9)) continue;
    const std::uint8_t flags = r.u8();
    decoder::SamplingAnnouncement a;
    a.interval = read64(r);
    if (flags & kHasSamplerId) {
      if (!r.has(8)) continue;
      a.sampler_id = read64(r);
    }
    if (flags & kHasAlgorithm) {
      if (!r.has(8)) continue;
      a.algorithm = read64(r);
    }
    // Bytes left over mean that flags and length disagree, such as 17 bytes with no flag set; the
    // row is then passed over, as is one with an interval of 0.
    if (a.interval == 0 || !r.rest().empty()) continue;
    sampling.announce(s.exporter, s.domain, a);
    ++restored;
  }
  return restored;
}

std::size_t restore_clocks(const std::vector<store::SavedTemplate>& saved,
                           ExporterRestarts& restarts) {
  std::size_t restored = 0;
  for (const auto& s : saved) {
    // The exact size, 4 bytes of uptime and 8 of boot time, is checked here, so the reads below
    // need no checks of their own.
    if (s.kind != kClockKind || s.fields.size() != 12) continue;
    decoder::ByteReader r(s.fields);
    const std::uint32_t uptime_ms = r.u32();
    const auto boot_ms = static_cast<std::int64_t>(read64(r));
    restarts.restore({s.exporter, s.domain, uptime_ms, boot_ms});
    ++restored;
  }
  return restored;
}

}  // namespace collector
