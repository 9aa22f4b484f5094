// Gives flow records the sampling their exporter announced in options data, when they do not
// carry a sampling interval of their own. Shared by the version 9 and IPFIX decoders.
#pragma once

#include <cstdint>
#include <optional>

#include "decoder/flow_record.h"
#include "decoder/sampling_table.h"

namespace decoder {

// The record's FLOW_SAMPLER_ID, when it has one as a number.
std::optional<std::uint64_t> sampler_id_of(const FlowRecord& record);

// Sets SAMPLING_INTERVAL (and SAMPLING_ALGORITHM, when announced and absent) from what
// `announced` holds for `sampler_id`, unless the record has a SAMPLING_INTERVAL already.
void fill_sampling(FlowRecord& record, const SamplingTable::Domain& announced,
                   std::optional<std::uint64_t> sampler_id);

// An unsigned number of 1 to 8 bytes, most significant first.
std::uint64_t unsigned_value(std::string_view bytes);

}  // namespace decoder
