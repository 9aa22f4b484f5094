// A flow record's elements without a column as the JSON object stored in netflow_extra: one
// member per element, keyed by its number ("153", or "PEN.ID" for an enterprise element), valued
// by its abstract data type, an element that the record holds more than once as an array of its
// values in record order. The text is pure ASCII and at most `cap` bytes: members that would
// pass it are left out, and counted.
//
//   ExtraFields extra = render_extra_fields(record.extra);
//   // extra.text: {"136": 2, "153": 1700000000123, "29305.1": 5210}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "decoder/flow_record.h"

namespace store {

inline constexpr std::size_t kExtraFieldsCap = 4096;

struct ExtraFields {
  std::string text;          // empty when the record has no element without a column
  std::size_t left_out = 0;  // elements that did not fit in `cap`
};

ExtraFields render_extra_fields(const decoder::ExtraElements& elements,
                                std::size_t cap = kExtraFieldsCap);

// The same text appended to `text` (nothing when there are no elements); returns the number of
// elements left out.
std::size_t append_extra_fields(std::string& text, const decoder::ExtraElements& elements,
                                std::size_t cap = kExtraFieldsCap);

// The fields of every flow of one export, one after another, rendered before the export reaches
// the storing thread (flowtap renders them on its processing thread, where there is time to
// spare). Empty when no flow has elements without a column.
struct RenderedExtras {
  struct Span {
    std::uint32_t begin = 0;
    std::uint32_t length = 0;  // 0: the flow has none
  };
  std::string text;
  std::vector<Span> spans;   // one per flow, in order; empty when none has any
  std::size_t left_out = 0;  // elements past the cap, of all flows
  std::size_t heap_bytes() const { return text.capacity() + spans.capacity() * sizeof(Span); }
};

RenderedExtras render_extras(const std::vector<decoder::FlowRecord>& flows);

}  // namespace store
