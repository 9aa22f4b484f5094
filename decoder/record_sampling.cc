/*
 * Fills gaps in a record's sampling data: the ID that sampler_id_of reads can select the
 * announcement whose interval and algorithm fill_sampling copies, and unsigned_value turns raw
 * bytes into numbers.
 */
#include "decoder/record_sampling.h"

#include "decoder/byte_reader.h"

namespace decoder {
namespace {

constexpr Column kIntervalColumn = column_named("SAMPLING_INTERVAL");
constexpr Column kAlgorithmColumn = column_named("SAMPLING_ALGORITHM");
constexpr Column kSamplerIdColumn = column_named("FLOW_SAMPLER_ID");

}  // namespace

std::optional<std::uint64_t> sampler_id_of(const FlowRecord& record) {
  const FieldValue* v = record.find(kSamplerIdColumn);
  if (v == nullptr) return std::nullopt;
  if (const auto* n = std::get_if<std::uint64_t>(v)) return *n;
  return std::nullopt;
}

void fill_sampling(FlowRecord& record, const SamplingTable::Domain& announced,
                   std::optional<std::uint64_t> sampler_id) {
  // A record with its own interval gets no algorithm either, even if it lacks one, so an announced
  // algorithm is never paired with the record's own interval.
  if (record.find(kIntervalColumn) != nullptr) return;
  const SamplingAnnouncement* a = announced.find(sampler_id);
  if (a == nullptr) return;
  record.set(kIntervalColumn, a->interval);
  if (a->algorithm && record.find(kAlgorithmColumn) == nullptr)
    record.set(kAlgorithmColumn, *a->algorithm);
}

std::uint64_t unsigned_value(std::string_view bytes) {
  return ByteReader(bytes).uint(bytes.size());
}

}  // namespace decoder
