/*
 * Packs each learned template into a byte string for the store and rebuilds templates from such
 * strings at the next start. `saved_templates` calls `encode` for each template;
 * `restore_templates` calls `decode` and learns only what reads back whole. The bytes carry no
 * version mark, so `encode` and `decode` must change together, and a new layout would misread rows
 * already kept.
 */
#include "collector/template_persistence.h"

#include "decoder/byte_reader.h"
#include "decoder/field_table.h"

namespace collector {
namespace {

constexpr const char* kTemplateKind = "template";
constexpr const char* kOptionsKind = "options";

// Per field: type (2 bytes), length (2), flags (1), then the enterprise number (4) and the
// column's name (1 byte of length, then the name) when their flags are set.
constexpr std::uint8_t kHasColumn = 1, kHasEnterprise = 2, kVariable = 4;

// High byte first: 258 is written as bytes 1 and 2.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xFF));
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

// The scope count leads, then the fields in template order. With no scope and one plain field of
// type 8 and length 4, the bytes are 0 0, 0 8, 0 4, 0: seven in all.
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
      // One byte holds the length, so a column name must not pass 255 bytes or the reader falls
      // out of step.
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
  while (!r.rest().empty()) {
    // One to four bytes left over cannot start a field, so a cut-off text fails here.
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
      // Gives up the whole template: leaving out one field would shift the place of those after it
      // in the data records.
      if (!f.column) return std::nullopt;
    }
    if (f.length == 0) return std::nullopt;
    fields.push_back(f);
  }
  // Scope fields are counted among the fields, so a scope of 2 with one field is refused, while 2
  // with two passes.
  if (fields.empty() || scope > fields.size()) return std::nullopt;
  return fields;
}

}  // namespace

std::vector<store::SavedTemplate> saved_templates(const decoder::TemplateStore& templates) {
  std::vector<store::SavedTemplate> saved;
  saved.reserve(templates.size());
  templates.for_each([&](const std::string& exporter, std::uint32_t source_id, std::uint16_t id,
                         const decoder::Template& t) {
    // The encoded bytes do not say whether this is an options template; the kind alone carries
    // that.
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
    // One unreadable row is passed over without losing the rest, and is not counted.
    if (!fields) continue;
    templates.learn(s.exporter, s.domain, s.template_id,
                    decoder::make_template(options, std::move(*fields), scope));
    ++restored;
  }
  return restored;
}

}  // namespace collector
