#include "store/extra_fields.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/hex.h"
#include "common/json_string.h"
#include "common/utf8.h"
#include "decoder/element_types.h"
#include "decoder/value_forms.h"

namespace store {
namespace {

using decoder::AbstractType;

// Integers beyond this lose precision as a JSON number in most readers: they go as text.
constexpr std::uint64_t kExactInJson = std::uint64_t{1} << 53;
// Seconds from the NTP era's start (1900) to the Unix epoch (RFC 7011 section 6.1.9).
constexpr std::int64_t kNtpToUnix = 2208988800;

std::uint64_t big_endian(std::string_view b) {
  std::uint64_t v = 0;
  for (const char c : b) v = v << 8 | static_cast<unsigned char>(c);
  return v;
}

template <typename T>
void append_decimal(std::string& out, T value) {
  char buffer[24];
  const char* end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

void append_unsigned(std::string& out, std::uint64_t v) {
  if (v > kExactInJson) out.push_back('"');
  append_decimal(out, v);
  if (v > kExactInJson) out.push_back('"');
}

void append_signed(std::string& out, std::int64_t v) {
  const bool as_text =
      v > static_cast<std::int64_t>(kExactInJson) || v < -static_cast<std::int64_t>(kExactInJson);
  if (as_text) out.push_back('"');
  append_decimal(out, v);
  if (as_text) out.push_back('"');
}

void append_hex(std::string& out, std::string_view b) {
  out.push_back('"');
  hex::append(out, b);
  out.push_back('"');
}

// The lengths at which an element whose type is not known, or whose length its type does not
// allow, is an unsigned number; at any other it is hex.
bool whole_width(std::size_t n) { return n == 1 || n == 2 || n == 4 || n == 8; }

// The largest size of the numeric types, which may be sent shorter (RFC 7011 section 6.2).
std::size_t widest(AbstractType type) {
  switch (type) {
    case AbstractType::kUnsigned8:
      return 1;
    case AbstractType::kUnsigned16:
      return 2;
    case AbstractType::kUnsigned32:
    case AbstractType::kSigned32:
      return 4;
    default:
      return 8;
  }
}

bool length_allowed(AbstractType type, std::size_t n) {
  switch (type) {
    case AbstractType::kUnsigned8:
    case AbstractType::kUnsigned16:
    case AbstractType::kUnsigned32:
    case AbstractType::kUnsigned64:
    case AbstractType::kSigned32:
      return n >= 1 && n <= widest(type);
    case AbstractType::kFloat64:
      return n == 4 || n == 8;
    case AbstractType::kBoolean:
      return n == 1;
    case AbstractType::kMacAddress:
      return n == 6;
    case AbstractType::kDateTimeSeconds:
    case AbstractType::kIpv4Address:
      return n == 4;
    case AbstractType::kDateTimeMilliseconds:
    case AbstractType::kDateTimeMicroseconds:
    case AbstractType::kDateTimeNanoseconds:
      return n == 8;
    case AbstractType::kIpv6Address:
      return n == 16;
    case AbstractType::kOctetArray:
    case AbstractType::kString:
      return true;
  }
  return false;
}

// float64 may be sent in 4 bytes, as a float32 (RFC 7011 section 6.2).
template <typename Float>
bool append_float(std::string& out, Float v) {
  if (!std::isfinite(v)) return false;  // no JSON form
  char buffer[32];
  const char* end = std::to_chars(buffer, buffer + sizeof(buffer), v).ptr;
  out.append(buffer, static_cast<std::size_t>(end - buffer));
  return true;
}

bool append_float(std::string& out, std::string_view b) {
  const std::uint64_t bits = big_endian(b);
  if (b.size() == 4)
    return append_float(out, std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  return append_float(out, std::bit_cast<double>(bits));
}

// NTP format: seconds since 1900, then the fraction of a second in units of 2^-32 s. Whole
// `per_second` units since the Unix epoch.
std::int64_t ntp_since_unix_epoch(std::string_view b, std::int64_t per_second) {
  const std::uint64_t v = big_endian(b);
  const auto seconds = static_cast<std::int64_t>(v >> 32) - kNtpToUnix;
  const auto fraction = static_cast<std::int64_t>(((v & 0xFFFFFFFF) * per_second) >> 32);
  return seconds * per_second + fraction;
}

bool append_string_value(std::string& out, std::string_view b) {
  // Exporters pad fixed-length names with NULs.
  const std::string_view text = b.substr(0, b.find('\0'));
  if (!utf8::is_valid(text)) return false;
  json::append_string(out, text);
  return true;
}

void append_text(std::string& out, const decoder::FieldValue& value) {
  json::append_string(out, std::get<std::string>(value));
}

// The value of an element (its type, where known) that renders as an unsigned number, as most
// do: counters, times in seconds or milliseconds, ids, and the whole widths of no known type;
// nullopt for every other form.
std::optional<std::uint64_t> unsigned_value(std::optional<AbstractType> type, std::string_view b) {
  if (!type || !length_allowed(*type, b.size())) {
    if (!whole_width(b.size())) return std::nullopt;
  } else {
    switch (*type) {
      case AbstractType::kUnsigned8:
      case AbstractType::kUnsigned16:
      case AbstractType::kUnsigned32:
      case AbstractType::kUnsigned64:
      case AbstractType::kDateTimeSeconds:
      case AbstractType::kDateTimeMilliseconds:
        break;
      default:
        return std::nullopt;
    }
  }
  return big_endian(b);
}

// The value by its type, whose length allows it, for the types that unsigned_value does not take;
// false when the bytes have no form of it.
bool append_typed(std::string& out, AbstractType type, std::string_view b) {
  switch (type) {
    case AbstractType::kSigned32: {
      const unsigned unused = 64 - 8 * static_cast<unsigned>(b.size());
      append_signed(out, static_cast<std::int64_t>(big_endian(b) << unused) >> unused);
      return true;
    }
    case AbstractType::kFloat64:
      return append_float(out, b);
    case AbstractType::kBoolean:  // RFC 7011 section 6.1.5: 1 is true, 2 false
      if (b[0] != 1 && b[0] != 2) return false;
      out.append(b[0] == 1 ? "true" : "false");
      return true;
    case AbstractType::kDateTimeMicroseconds:
      append_signed(out, ntp_since_unix_epoch(b, 1'000'000));
      return true;
    case AbstractType::kDateTimeNanoseconds:
      append_signed(out, ntp_since_unix_epoch(b, 1'000'000'000));
      return true;
    case AbstractType::kMacAddress:
      append_text(out, decoder::make_value(decoder::ValueForm::kMac, b));
      return true;
    case AbstractType::kIpv4Address:
      append_text(out, decoder::make_value(decoder::ValueForm::kIpv4, b));
      return true;
    case AbstractType::kIpv6Address:
      append_text(out, decoder::make_value(decoder::ValueForm::kIpv6, b));
      return true;
    case AbstractType::kString:
      return append_string_value(out, b);
    default:  // octetArray, and the unsigned numbers (unsigned_value)
      break;
  }
  return false;
}

// An enterprise's elements are its own, except the reverse direction's (RFC 5103), which mirror
// an IANA element.
std::optional<AbstractType> type_of(std::uint16_t id, std::optional<std::uint32_t> enterprise) {
  if (enterprise && *enterprise != decoder::kReversePen) return std::nullopt;
  return decoder::element_type(id);
}

// A value that unsigned_value does not take: by its type where the length allows, else hex.
void append_other_value(std::string& out, std::optional<AbstractType> type, std::string_view b) {
  if (!type || !length_allowed(*type, b.size()) || !append_typed(out, *type, b)) append_hex(out, b);
}

void append_value(std::string& out, std::uint16_t id, std::optional<std::uint32_t> enterprise,
                  std::string_view b) {
  const auto type = type_of(id, enterprise);
  if (const auto number = unsigned_value(type, b)) {
    append_unsigned(out, *number);
  } else {
    append_other_value(out, type, b);
  }
}

struct Element {
  std::uint64_t key;  // the enterprise flag, number and element ID, for grouping
  std::uint16_t id;
  std::optional<std::uint32_t> enterprise;
  std::string_view bytes;
  std::uint32_t order;  // place in the record
};

std::uint64_t key_of(std::uint16_t id, std::optional<std::uint32_t> enterprise) {
  return (enterprise ? std::uint64_t{1} << 48 | std::uint64_t{*enterprise} << 16 : 0) | id;
}

// The object's text, member by member, within its cap.
class FieldsObject {
 public:
  FieldsObject(std::string& text, std::size_t cap) : text_(text), start_(text.size()), cap_(cap) {
    text_.push_back('{');
  }

  // One member: the key, then the `count` values that `values` appends in record order, as an
  // array when more than one. False, with nothing appended, when it would pass the cap.
  template <typename AppendValues>
  bool member(std::uint16_t id, std::optional<std::uint32_t> enterprise, std::size_t count,
              AppendValues&& values) {
    const std::size_t before = text_.size();
    if (before > start_ + 1) text_.append(", ");
    text_.push_back('"');
    if (enterprise) {
      append_decimal(text_, *enterprise);
      text_.push_back('.');
    }
    append_decimal(text_, id);
    text_.append("\": ");
    if (count > 1) text_.push_back('[');
    values();
    if (count > 1) text_.push_back(']');
    if (text_.size() - start_ + 1 > cap_) {  // with the closing brace
      text_.resize(before);
      return false;
    }
    return true;
  }

  // A member whose value is the unsigned number `v`, the usual kind: made in a buffer and
  // appended at once.
  bool number_member(std::uint16_t id, std::optional<std::uint32_t> enterprise, std::uint64_t v) {
    // At most 44 bytes (", " + '"' + "4294967295.65535" + "\": " + '"' + 20 digits + '"'), but
    // room for each number to take kDigitsRoom keeps every write provably in bounds.
    constexpr std::size_t kDigitsRoom = 24;
    char buffer[2 + 1 + kDigitsRoom + 1 + kDigitsRoom + 3 + 1 + kDigitsRoom + 1];
    char* at = buffer;
    const auto put = [&](std::string_view piece) {
      std::memcpy(at, piece.data(), piece.size());
      at += piece.size();
    };
    const auto put_decimal = [&](auto n) { at = std::to_chars(at, at + kDigitsRoom, n).ptr; };
    if (text_.size() > start_ + 1) put(", ");
    *at++ = '"';
    if (enterprise) {
      put_decimal(*enterprise);
      *at++ = '.';
    }
    put_decimal(id);
    put("\": ");
    const bool as_text = v > kExactInJson;
    if (as_text) *at++ = '"';
    put_decimal(v);
    if (as_text) *at++ = '"';
    const auto length = static_cast<std::size_t>(at - buffer);
    if (text_.size() + length - start_ + 1 > cap_) return false;  // with the closing brace
    text_.append(buffer, length);
    return true;
  }

  void close() { text_.push_back('}'); }

 private:
  std::string& text_;
  std::size_t start_;
  std::size_t cap_;
};

// What the `fields` of a flow with a few small elements take (softflowd's three: 42 bytes).
constexpr std::size_t kUsualFieldsText = 64;

// Looked for pairwise only in short records: a template may hold thousands of elements.
constexpr std::size_t kPairwiseUpTo = 16;

// Most records: a few elements, no key twice. Rendered straight from the packed elements, in
// record order; nullopt, with nothing appended, when the record is not of that kind.
std::optional<std::size_t> append_short_record(std::string& text,
                                               const decoder::ExtraElements& elements,
                                               std::size_t cap) {
  std::uint64_t keys[kPairwiseUpTo];
  std::size_t count = 0;
  bool plain = true;
  elements.for_each([&](std::uint16_t id, std::optional<std::uint32_t> enterprise, auto) {
    if (!plain) return;
    if (count == kPairwiseUpTo) {
      plain = false;
      return;
    }
    const std::uint64_t key = key_of(id, enterprise);
    for (std::size_t i = 0; i < count; ++i) plain = plain && keys[i] != key;
    keys[count++] = key;
  });
  if (!plain) return std::nullopt;
  FieldsObject object(text, cap);
  std::size_t written = 0;
  bool full = false;
  elements.for_each([&](std::uint16_t id, std::optional<std::uint32_t> enterprise,
                        std::string_view bytes) {
    if (full) return;
    const auto type = type_of(id, enterprise);
    const auto number = unsigned_value(type, bytes);
    full = number
               ? !object.number_member(id, enterprise, *number)
               : !object.member(id, enterprise, 1, [&] { append_other_value(text, type, bytes); });
    if (!full) ++written;
  });
  object.close();
  return count - written;
}

}  // namespace

std::size_t append_extra_fields(std::string& text, const decoder::ExtraElements& elements,
                                std::size_t cap) {
  if (elements.empty()) return 0;
  if (const auto left_out = append_short_record(text, elements, cap)) return *left_out;
  // Reused: one flow after another. Named once here: each use of a thread_local object by its
  // own name goes through its initialisation check.
  thread_local std::vector<Element> by_key_storage;
  thread_local std::vector<std::size_t> firsts_storage;
  std::vector<Element>& by_key = by_key_storage;
  std::vector<std::size_t>& firsts = firsts_storage;  // each key's first element, record order
  by_key.clear();
  elements.for_each(
      [&](std::uint16_t id, std::optional<std::uint32_t> enterprise, std::string_view bytes) {
        by_key.push_back({key_of(id, enterprise), id, enterprise, bytes,
                          static_cast<std::uint32_t>(by_key.size())});
      });
  // Members follow in the order of their first element, and a key's elements stay in record
  // order: sorted by key, stably.
  std::stable_sort(by_key.begin(), by_key.end(),
                   [](const Element& a, const Element& b) { return a.key < b.key; });
  firsts.clear();
  for (std::size_t i = 0; i < by_key.size(); ++i) {
    if (i == 0 || by_key[i].key != by_key[i - 1].key) firsts.push_back(i);
  }
  std::sort(firsts.begin(), firsts.end(),
            [&](std::size_t a, std::size_t b) { return by_key[a].order < by_key[b].order; });

  FieldsObject object(text, cap);
  std::size_t written = 0;
  for (const std::size_t first : firsts) {
    std::size_t end = first + 1;
    while (end < by_key.size() && by_key[end].key == by_key[first].key) ++end;
    const bool fits = object.member(by_key[first].id, by_key[first].enterprise, end - first, [&] {
      for (std::size_t i = first; i < end; ++i) {
        if (i > first) text.append(", ");
        append_value(text, by_key[i].id, by_key[i].enterprise, by_key[i].bytes);
      }
    });
    if (!fits) break;
    written += end - first;
  }
  object.close();
  return by_key.size() - written;
}

ExtraFields render_extra_fields(const decoder::ExtraElements& elements, std::size_t cap) {
  ExtraFields result;
  result.left_out = append_extra_fields(result.text, elements, cap);
  return result;
}

RenderedExtras render_extras(const std::vector<decoder::FlowRecord>& flows) {
  RenderedExtras rendered;
  if (std::all_of(flows.begin(), flows.end(),
                  [](const decoder::FlowRecord& f) { return f.extra.empty(); }))
    return rendered;
  rendered.spans.reserve(flows.size());
  // Room for the usual few small elements a flow, so that the text seldom has to grow.
  rendered.text.reserve(flows.size() * kUsualFieldsText);
  for (const decoder::FlowRecord& flow : flows) {
    const std::size_t begin = rendered.text.size();
    rendered.left_out += append_extra_fields(rendered.text, flow.extra);
    rendered.spans.push_back({static_cast<std::uint32_t>(begin),
                              static_cast<std::uint32_t>(rendered.text.size() - begin)});
  }
  return rendered;
}

}  // namespace store
