#include "decoder/ipfix_decoder.h"

#include <algorithm>
#include <unordered_map>

#include "decoder/byte_reader.h"
#include "decoder/export_decoder.h"
#include "decoder/header_columns.h"
#include "decoder/ipfix_elements.h"
#include "decoder/record_sampling.h"

namespace decoder {
namespace {

constexpr std::uint16_t kVersion = 10;
constexpr std::size_t kHeaderLength = 16;
constexpr std::size_t kSetHeaderLength = 4;
constexpr std::uint16_t kTemplateSet = 2;
constexpr std::uint16_t kOptionsTemplateSet = 3;
constexpr std::uint16_t kFirstDataSet = 256;
constexpr std::uint16_t kEnterpriseBit = 0x8000;
// A variable-length value's first byte; 255 means a 2-byte length follows.
constexpr std::uint8_t kLongLength = 255;
using ipfix_element::kSelectorId;
constexpr std::uint16_t kSamplerId = type_named("FLOW_SAMPLER_ID");
// SAMPLING_INTERVAL and SAMPLING_ALGORITHM, which announced sampling may add to a record.
constexpr std::size_t kSamplingFields = 2;

[[noreturn]] void malformed(const std::string& what, std::size_t offset) {
  throw MalformedPacketError("malformed IPFIX message: " + what + " at offset " +
                             std::to_string(offset));
}

bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// Template records are at least 4 bytes, so fewer left over are padding; zeros are, too.
bool is_template_padding(std::string_view rest) { return rest.size() < 4 || all_zero(rest); }

// The template changes a message makes, held back until the whole message has been read, so a
// malformed message changes nothing. Lookups see the message's own changes first.
class StagedTemplates {
 public:
  // Lives for one message: `store` and `session` must outlive it.
  StagedTemplates(TemplateStore& store, const std::string& session, std::uint32_t domain)
      : store_(store), session_(session), domain_(domain) {}

  const Template* find(std::uint16_t id) const {
    const auto changed = changed_.find(id);
    if (changed != changed_.end()) return changed->second ? &*changed->second : nullptr;
    const Template* t = store_.find(session_, domain_, id);
    if (t != nullptr && withdrawn_all(t->is_options)) return nullptr;
    return t;
  }
  void learn(std::uint16_t id, Template t) { changed_.insert_or_assign(id, std::move(t)); }
  void withdraw(std::uint16_t id) { changed_.insert_or_assign(id, std::nullopt); }
  void withdraw_all(bool options) {
    (options ? all_options_withdrawn_ : all_data_withdrawn_) = true;
    for (auto& [id, t] : changed_) {
      if (t && t->is_options == options) t.reset();
    }
  }

  // Applies the changes in the order that gives the same result; adds to `learned` the IDs of
  // the templates that were new or changed.
  void commit(std::vector<std::uint16_t>& learned) {
    if (all_data_withdrawn_) store_.forget_all(session_, domain_, false);
    if (all_options_withdrawn_) store_.forget_all(session_, domain_, true);
    for (auto& [id, t] : changed_) {
      if (t) {
        if (store_.learn(session_, domain_, id, std::move(*t))) learned.push_back(id);
      } else {
        store_.forget(session_, domain_, id);
      }
    }
  }

 private:
  bool withdrawn_all(bool options) const {
    return options ? all_options_withdrawn_ : all_data_withdrawn_;
  }

  TemplateStore& store_;
  const std::string& session_;
  std::uint32_t domain_;
  std::unordered_map<std::uint16_t, std::optional<Template>> changed_;
  bool all_data_withdrawn_ = false;
  bool all_options_withdrawn_ = false;
};

// Reads one record of `t` from `r`, calling `on_field(index, field, bytes)` for every field.
template <typename OnField>
void walk_record(const Template& t, ByteReader& r, std::size_t set_offset, OnField&& on_field) {
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const TemplateField& f = t.fields[i];
    std::size_t length = f.length;
    if (f.variable) {
      if (!r.has(1))
        malformed("variable-length value runs past its set", set_offset + r.position());
      length = r.u8();
      if (length == kLongLength) {
        if (!r.has(2))
          malformed("variable-length value runs past its set", set_offset + r.position());
        length = r.u16();
      }
      if (!r.has(length))
        malformed("variable-length value runs past its set", set_offset + r.position());
    } else if (!r.has(length)) {
      malformed("record runs past its set", set_offset + r.position());
    }
    on_field(i, f, r.bytes(length));
  }
}

// The index of the field that names the record's sampler, or -1.
int sampler_field(const Template& t) {
  for (std::size_t i = 0; i < t.fields.size(); ++i) {
    const auto& f = t.fields[i];
    if (!f.enterprise && (f.type == kSelectorId || f.type == kSamplerId) && !f.variable &&
        f.length <= 8) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The state of decoding one message.
class IpfixDecoder {
 public:
  // Lives for one message: `store`, `session` and `packet` must outlive it.
  IpfixDecoder(TemplateStore& store, const std::string& session, std::uint32_t domain,
               ExportPacket& packet, DecodeOptions options)
      : store_(store),
        session_(session),
        domain_(domain),
        staged_(store, session, domain),
        packet_(packet),
        options_(options) {
    if (const auto* known = store.sampling().find(session, domain)) sampling_ = *known;
  }

  // Whether template sets are learned from (only on the message's first reading).
  bool apply_templates = true;

  void set(std::uint16_t id, std::string_view body, std::size_t offset) {
    if (id == kTemplateSet || id == kOptionsTemplateSet) {
      if (apply_templates) template_set(id == kOptionsTemplateSet, body, offset);
    } else if (id >= kFirstDataSet) {
      data_set(id, body, offset);
    }
    // Set IDs 0 to 1 and 4 to 255 are not for data (RFC 7011 section 3.3.2): skipped.
  }

  // Decodes the data sets that came before their template, then commits the message's
  // templates and sampling. Throws TemplateMissingError, after the commit, when a data set has
  // no template even at the end of the message.
  void finish() {
    std::vector<std::uint16_t>& lacked = packet_.lacked_templates;
    // Backwards, so the places noted for earlier sets stay right.
    for (auto d = deferred_.rbegin(); d != deferred_.rend(); ++d) {
      const Template* t = staged_.find(d->id);
      if (t == nullptr) {
        if (std::find(lacked.begin(), lacked.end(), d->id) == lacked.end()) lacked.push_back(d->id);
        continue;
      }
      check_record_length(d->id, *t, d->offset);
      std::vector<FlowRecord> flows;
      if (t->is_options) {
        options_records(*t, d->body, d->offset);
      } else {
        records(*t, d->body, d->offset, d->sampling, options_, flows);
      }
      // The limit holds for the message as a whole, not only for each set read on its own.
      if (packet_.flows.size() + flows.size() > kMaxRecordsPerExport) {
        malformed("more than " + std::to_string(kMaxRecordsPerExport) + " records", d->offset);
      }
      packet_.flows.insert(packet_.flows.begin() + static_cast<std::ptrdiff_t>(d->flow_index),
                           std::make_move_iterator(flows.begin()),
                           std::make_move_iterator(flows.end()));
    }
    staged_.commit(packet_.learned_templates);
    packet_.contains_new_templates = !packet_.learned_templates.empty();
    for (const auto& a : announced_) store_.sampling().announce(session_, domain_, a);
    if (!lacked.empty()) {
      packet_.flows.clear();
      throw TemplateMissingError("IPFIX data set without a known template", std::move(packet_));
    }
  }

 private:
  struct Deferred {
    std::uint16_t id;
    std::string_view body;
    std::size_t offset;
    std::size_t flow_index;                         // where its flows go among the message's
    std::optional<SamplingTable::Domain> sampling;  // the sampling announced before it
  };

  void template_set(bool options, std::string_view body, std::size_t offset) {
    ByteReader r(body);
    const std::uint16_t withdraw_all_id = options ? kOptionsTemplateSet : kTemplateSet;
    while (!is_template_padding(r.rest())) {
      const std::size_t at = offset + r.position();
      const std::uint16_t id = r.u16();
      const std::uint16_t field_count = r.u16();
      if (field_count == 0 && id == withdraw_all_id) {
        staged_.withdraw_all(options);
        continue;
      }
      if (id < kFirstDataSet) malformed("template ID " + std::to_string(id) + " below 256", at);
      if (field_count == 0) {
        staged_.withdraw(id);
        continue;
      }
      std::size_t scope_count = 0;
      if (options) {
        if (!r.has(2)) malformed("template record runs past its set", at);
        scope_count = r.u16();
        if (scope_count == 0) malformed("options template with no scope field", at);
        if (scope_count > field_count) {
          malformed("options template with " + std::to_string(scope_count) + " scope fields of " +
                        std::to_string(field_count),
                    at);
        }
      }
      staged_.learn(id, make_template(options, read_fields(r, field_count, at), scope_count));
    }
  }

  static std::vector<TemplateField> read_fields(ByteReader& r, std::size_t count, std::size_t at) {
    std::vector<TemplateField> fields;
    fields.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      if (!r.has(4)) malformed("template record runs past its set", at);
      TemplateField f{};
      const std::uint16_t id = r.u16();
      f.length = r.u16();
      f.type = id & ~kEnterpriseBit;
      if (id & kEnterpriseBit) {
        if (!r.has(4)) malformed("template record runs past its set", at);
        f.enterprise = r.u32();
      }
      f.variable = f.length == TemplateField::kVariableLength;
      if (f.length == 0) malformed("template field of length 0", at);
      // An enterprise's element 1 is not octetDeltaCount: only standard elements have columns.
      if (!f.enterprise) f.column = column_of_type(f.type);
      fields.push_back(f);
    }
    return fields;
  }

  void data_set(std::uint16_t id, std::string_view body, std::size_t offset) {
    const Template* t = staged_.find(id);
    if (t == nullptr) {
      deferred_.push_back(Deferred{id, body, offset, packet_.flows.size(), sampling_});
      return;
    }
    check_record_length(id, *t, offset);
    if (t->is_options) {
      options_records(*t, body, offset);
    } else {
      records(*t, body, offset, sampling_, options_, packet_.flows);
    }
  }

  // Records shorter than a few bytes are no real exporter's: they would let one datagram become
  // thousands of rows (or, for options, thousands of reads).
  static void check_record_length(std::uint16_t id, const Template& t, std::size_t offset) {
    if (t.record_length < kMinDataRecordLength) {
      malformed("template " + std::to_string(id) + " allows data records of " +
                    std::to_string(t.record_length) + " bytes, shorter than " +
                    std::to_string(kMinDataRecordLength),
                offset);
    }
  }

  // Reads the records of a data set; what is left, shorter than any record, is padding.
  static void records(const Template& t, std::string_view body, std::size_t offset,
                      const std::optional<SamplingTable::Domain>& sampling, DecodeOptions options,
                      std::vector<FlowRecord>& out) {
    const int sampler = sampler_field(t);
    const std::size_t extra = options.keep_extra ? extra_room(t) : 0;
    ByteReader r(body);
    while (r.remaining() >= t.record_length) {
      if (out.size() >= kMaxRecordsPerExport) {
        malformed("more than " + std::to_string(kMaxRecordsPerExport) + " records", offset);
      }
      FlowRecord rec;
      rec.data.reserve(t.entry_count + (sampling ? kSamplingFields : 0));
      rec.extra.reserve(extra);
      std::optional<std::uint64_t> sampler_id;
      std::uint16_t section_element = 0;  // PSAMP: the packet's first bytes, if the record has them
      std::string_view section;
      walk_record(t, r, offset, [&](std::size_t i, const TemplateField& f, std::string_view bytes) {
        if (static_cast<int>(i) == sampler) sampler_id = unsigned_value(bytes);
        if (!f.column) {
          if (!f.enterprise &&
              (f.type == kDataLinkFrameSection || f.type == kIpHeaderPacketSection)) {
            section_element = f.type;
            section = bytes;
          }
          if (options.keep_extra) rec.extra.add(f.type, f.enterprise, bytes);
          return;
        }
        FieldValue v = make_value(f.variable ? variable_form(f.type, bytes.size()) : f.form, bytes);
        if (f.first) {
          rec.data.push_back(Field{*f.column, std::move(v)});
        } else {
          rec.data[f.slot].value = std::move(v);
        }
      });
      if (sampling) fill_sampling(rec, *sampling, sampler_id);
      if (section_element != 0) add_section_columns(rec, section_element, section);
      out.push_back(std::move(rec));
    }
  }

  static ValueForm variable_form(std::uint16_t type, std::size_t length) {
    const ValueForm form = form_of(type, static_cast<std::uint16_t>(length));
    // An empty value is no number or address.
    return length == 0 && form != ValueForm::kName ? ValueForm::kBytes : form;
  }

  // Options records describe the exporter, not flows: only their sampling fields are kept.
  void options_records(const Template& t, std::string_view body, std::size_t offset) {
    ByteReader r(body);
    while (r.remaining() >= t.record_length) {
      SamplingFields fields(true);
      walk_record(t, r, offset, [&](std::size_t, const TemplateField& f, std::string_view bytes) {
        if (!f.enterprise && !bytes.empty() && bytes.size() <= 8)
          fields.add(f.type, unsigned_value(bytes));
      });
      if (const auto a = fields.announcement()) {
        if (!sampling_) sampling_.emplace();
        sampling_->announce(*a);
        announced_.push_back(*a);
      }
    }
  }

  TemplateStore& store_;
  const std::string& session_;
  std::uint32_t domain_;
  StagedTemplates staged_;
  ExportPacket& packet_;
  DecodeOptions options_;
  std::optional<SamplingTable::Domain> sampling_;  // as announced so far, this message included
  std::vector<SamplingAnnouncement> announced_;    // by this message
  std::vector<Deferred> deferred_;
};

}  // namespace

ExportHeader read_ipfix_header(std::string_view data) {
  if (data.size() < kHeaderLength) {
    malformed("datagram of " + std::to_string(data.size()) + " bytes is shorter than its header",
              0);
  }
  ByteReader r(data);
  r.skip(2);
  const std::size_t length = r.u16();
  ExportHeader header;
  header.version = kVersion;
  header.export_secs = r.u32();
  header.sequence = r.u32();
  header.source_id = r.u32();
  if (length > data.size()) {
    malformed("message length " + std::to_string(length) + " exceeds the datagram of " +
                  std::to_string(data.size()) + " bytes",
              2);
  }
  if (length < kHeaderLength)
    malformed("message length " + std::to_string(length) + " is shorter than its header", 2);
  return header;
}

ExportPacket decode_ipfix(std::string_view data, const ExportHeader& header,
                          TemplateStore& templates, const std::string& session,
                          bool apply_templates, DecodeOptions options) {
  const std::size_t length = ByteReader(data.substr(2)).u16();  // checked by read_ipfix_header
  ExportPacket packet;
  packet.header = header;
  IpfixDecoder decoder(templates, session, header.source_id, packet, options);
  decoder.apply_templates = apply_templates;
  ByteReader r(data.substr(0, length));  // bytes after the message length are not part of it
  r.skip(kHeaderLength);
  while (r.remaining() > 0) {
    const std::size_t at = r.position();
    if (!r.has(kSetHeaderLength)) malformed("truncated set header", at);
    const std::uint16_t id = r.u16();
    const std::uint16_t set_length = r.u16();
    if (set_length < kSetHeaderLength)
      malformed("set length " + std::to_string(set_length) + " below 4", at);
    if (!r.has(set_length - kSetHeaderLength)) {
      malformed("set of " + std::to_string(set_length) + " bytes runs past the message", at);
    }
    decoder.set(id, r.bytes(set_length - kSetHeaderLength), at + kSetHeaderLength);
  }
  decoder.finish();
  // IPFIX headers carry no record count: the count is the flow records decoded.
  packet.header.count = static_cast<int>(packet.flows.size());
  return packet;
}

}  // namespace decoder
