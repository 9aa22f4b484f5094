#include "decoder/v9_decoder.h"

#include <algorithm>

#include "decoder/byte_reader.h"
#include "decoder/export_decoder.h"
#include "decoder/record_sampling.h"

namespace decoder {
namespace {

constexpr std::size_t kHeaderLength = 20;
constexpr std::size_t kFlowsetHeaderLength = 4;
constexpr std::uint16_t kTemplateFlowset = 0;
constexpr std::uint16_t kOptionsTemplateFlowset = 1;
constexpr std::uint16_t kFirstDataFlowset = 256;
// Padding aligns flowsets to 4 bytes, so at most 3 bytes of it stand after the last record.
constexpr std::size_t kMaxPadding = 3;
// SAMPLING_INTERVAL and SAMPLING_ALGORITHM, which announced sampling may add to a record.
constexpr std::size_t kSamplingFields = 2;

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

bool is_padding(std::string_view rest) { return rest.size() <= kMaxPadding || all_zero(rest); }

[[noreturn]] void malformed(const std::string& what, std::size_t offset) {
  throw MalformedPacketError("malformed v9 datagram: " + what + " at offset " +
                             std::to_string(offset));
}

// The state of decoding one datagram.
class V9Decoder {
 public:
  // Lives for one datagram: `templates`, `exporter` and `packet` must outlive it.
  V9Decoder(TemplateStore& templates, const std::string& exporter, std::uint32_t source_id,
            ExportPacket& packet, DecodeOptions options)
      : templates_(templates),
        exporter_(exporter),
        source_id_(source_id),
        packet_(packet),
        options_(options) {}

  // Whether template flowsets are learned from (only on the datagram's first reading).
  bool apply_templates = true;

  // Returns false when a data flowset's template was missing.
  bool flowset(std::uint16_t id, std::string_view body, std::size_t offset) {
    if (id == kTemplateFlowset) {
      if (apply_templates) template_flowset(body, offset);
    } else if (id == kOptionsTemplateFlowset) {
      if (apply_templates) options_template_flowset(body, offset);
    } else if (id >= kFirstDataFlowset) {
      return data_flowset(id, body, offset);
    }
    // IDs 2 to 255 are reserved: skipped by their length.
    return true;
  }

 private:
  void template_flowset(std::string_view body, std::size_t offset) {
    ByteReader r(body);
    // Not padding means at least 4 bytes: the record's ID and field count are there.
    while (!is_padding(r.rest())) {
      const std::size_t at = offset + r.position();
      const std::uint16_t template_id = r.u16();
      const std::uint16_t field_count = r.u16();
      if (template_id < kFirstDataFlowset) malformed("template ID below 256", at);
      if (field_count == 0) malformed("template with no fields", at);
      std::vector<TemplateField> fields;
      read_fields(r, field_count, false, fields, at);
      remember(template_id, make_template(false, std::move(fields)), at);
    }
  }

  void options_template_flowset(std::string_view body, std::size_t offset) {
    ByteReader r(body);
    while (!is_padding(r.rest())) {
      const std::size_t at = offset + r.position();
      if (!r.has(6)) malformed("truncated options template record", at);
      const std::uint16_t template_id = r.u16();
      const std::uint16_t scope_length = r.u16();
      const std::uint16_t option_length = r.u16();
      if (template_id < kFirstDataFlowset) malformed("options template ID below 256", at);
      if (scope_length % 4 != 0 || option_length % 4 != 0) {
        malformed("options template lengths not a multiple of 4", at);
      }
      if (scope_length + option_length == 0) malformed("options template with no fields", at);
      std::vector<TemplateField> fields;
      read_fields(r, scope_length / 4, true, fields, at);
      read_fields(r, option_length / 4, false, fields, at);
      remember(template_id, make_template(true, std::move(fields), scope_length / 4), at);
    }
  }

  void read_fields(ByteReader& r, std::size_t count, bool scope, std::vector<TemplateField>& out,
                   std::size_t at) {
    if (!r.has(count * 4)) malformed("template runs past its flowset", at);
    for (std::size_t i = 0; i < count; ++i) {
      TemplateField f{};
      f.type = r.u16();
      f.length = r.u16();
      if (f.length == 0) malformed("template field of length 0", at);
      // Scope fields carry scope types, not field types: they are never stored.
      if (!scope) f.column = column_of_type(f.type);
      out.push_back(f);
    }
  }

  void remember(std::uint16_t template_id, Template t, std::size_t at) {
    if (t.record_length > 0xFFFF) malformed("template record longer than a datagram", at);
    if (templates_.learn(exporter_, source_id_, template_id, std::move(t))) {
      packet_.contains_new_templates = true;
      packet_.learned_templates.push_back(template_id);
    }
  }

  bool data_flowset(std::uint16_t id, std::string_view body, std::size_t offset) {
    const Template* t = templates_.find(exporter_, source_id_, id);
    if (t == nullptr) {
      auto& lacked = packet_.lacked_templates;
      if (std::find(lacked.begin(), lacked.end(), id) == lacked.end()) lacked.push_back(id);
      return false;
    }
    if (t->record_length < kMinDataRecordLength) {
      malformed("template " + std::to_string(id) + " allows data records of " +
                    std::to_string(t->record_length) + " bytes, shorter than " +
                    std::to_string(kMinDataRecordLength),
                offset);
    }
    const std::size_t records = body.size() / t->record_length;
    const std::string_view rest = body.substr(records * t->record_length);
    if (!is_padding(rest)) {
      malformed("data flowset of " + std::to_string(body.size()) +
                    " bytes does not hold whole records of " + std::to_string(t->record_length) +
                    " bytes",
                offset);
    }
    if (t->is_options) {  // options data describes the exporter, not flows
      for (std::size_t i = 0; i < records; ++i) {
        announce(*t, body.substr(i * t->record_length, t->record_length));
      }
      return true;
    }
    const SamplingTable::Domain* sampling = templates_.sampling().find(exporter_, source_id_);
    if (packet_.flows.size() + records > kMaxRecordsPerExport) {
      malformed("more than " + std::to_string(kMaxRecordsPerExport) + " records", offset);
    }
    const std::size_t extra = options_.keep_extra ? extra_room(*t) : 0;
    for (std::size_t i = 0; i < records; ++i) {
      packet_.flows.push_back(record(*t, body.substr(i * t->record_length, t->record_length),
                                     sampling != nullptr, options_.keep_extra, extra));
      if (sampling)
        fill_sampling(packet_.flows.back(), *sampling, sampler_id_of(packet_.flows.back()));
    }
    return true;
  }

  // Remembers the sampling an options record announces. Scope fields hold scope types, not
  // field types, so only the option fields are read.
  void announce(const Template& t, std::string_view bytes) {
    SamplingFields fields(false);
    std::size_t pos = 0;
    for (std::size_t i = 0; i < t.fields.size(); ++i) {
      const auto& f = t.fields[i];
      if (i >= t.scope_field_count && f.length <= 8)
        fields.add(f.type, unsigned_value(bytes.substr(pos, f.length)));
      pos += f.length;
    }
    if (const auto a = fields.announcement())
      templates_.sampling().announce(exporter_, source_id_, *a);
  }

  // `room_for_sampling`: the record may gain the two sampling fields afterwards.
  // `keep_extra`: the fields without a column go to the record's extra elements, which take
  // `extra_bytes` bytes.
  static FlowRecord record(const Template& t, std::string_view bytes, bool room_for_sampling,
                           bool keep_extra, std::size_t extra_bytes) {
    FlowRecord rec;
    rec.data.reserve(t.entry_count + (room_for_sampling ? kSamplingFields : 0));
    rec.extra.reserve(extra_bytes);
    std::size_t pos = 0;
    for (const auto& f : t.fields) {
      if (f.column) {
        FieldValue v = make_value(f.form, bytes.substr(pos, f.length));
        if (f.first) {
          rec.data.push_back(Field{*f.column, std::move(v)});
        } else {
          rec.data[f.slot].value = std::move(v);
        }
      } else if (keep_extra) {
        rec.extra.add(f.type, std::nullopt, bytes.substr(pos, f.length));
      }
      pos += f.length;
    }
    return rec;
  }

  TemplateStore& templates_;
  const std::string& exporter_;
  std::uint32_t source_id_;
  ExportPacket& packet_;
  DecodeOptions options_;
};

// One pass over the flowsets. Returns false when some data flowset's template was missing.
bool decode_flowsets(std::string_view data, TemplateStore& templates, const std::string& exporter,
                     bool apply_templates, ExportPacket& packet, DecodeOptions options) {
  ByteReader r(data);
  r.skip(kHeaderLength);
  V9Decoder decoder(templates, exporter, packet.header.source_id, packet, options);
  decoder.apply_templates = apply_templates;
  bool complete = true;
  // Flowsets are read to the end of the datagram: some exporters' header count is wrong. Not
  // padding means at least 4 bytes, so the flowset header is there; 1 to 3 bytes after the last
  // flowset are taken as padding whatever they hold.
  static_assert(kMaxPadding + 1 == kFlowsetHeaderLength);
  while (!is_padding(r.rest())) {
    const std::size_t at = r.position();
    const std::uint16_t id = r.u16();
    const std::uint16_t length = r.u16();
    if (length < kFlowsetHeaderLength) malformed("flowset length " + std::to_string(length), at);
    if (!r.has(length - kFlowsetHeaderLength)) {
      malformed("flowset of " + std::to_string(length) + " bytes runs past the datagram", at);
    }
    const std::string_view body = r.bytes(length - kFlowsetHeaderLength);
    complete = decoder.flowset(id, body, at + kFlowsetHeaderLength) && complete;
  }
  return complete;
}

[[noreturn]] void lacking(ExportPacket& packet) {
  packet.flows.clear();
  throw TemplateMissingError("v9 data flowset without a known template", std::move(packet));
}

}  // namespace

ExportHeader read_v9_header(std::string_view data) {
  if (data.size() < kHeaderLength) {
    malformed("datagram of " + std::to_string(data.size()) + " bytes is shorter than its header",
              0);
  }
  ExportHeader header;
  header.version = 9;
  ByteReader r(data);
  r.skip(2);
  header.count = r.u16();
  header.uptime_ms = r.u32();
  header.export_secs = r.u32();
  header.sequence = r.u32();
  header.source_id = r.u32();
  return header;
}

ExportPacket decode_v9(std::string_view data, const ExportHeader& header, TemplateStore& templates,
                       const std::string& exporter, bool apply_templates, DecodeOptions options) {
  ExportPacket packet;
  packet.header = header;
  if (decode_flowsets(data, templates, exporter, apply_templates, packet, options)) return packet;
  // A template may come after the data that uses it in the same datagram: with all of the
  // datagram's templates learned, read its data once more, in order.
  if (!packet.contains_new_templates) lacking(packet);
  packet.flows.clear();
  packet.lacked_templates.clear();
  if (!decode_flowsets(data, templates, exporter, false, packet, options)) lacking(packet);
  return packet;
}

}  // namespace decoder
