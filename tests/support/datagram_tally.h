// What an intake or a datagram processor counted, kept in memory for a test to read (from one
// thread: a test that runs the intake's thread reads the figures the program keeps instead).
//
//   test_support::DatagramTally counts;
//   collector::DatagramProcessor processor(clock, collector::ProcessorLimits{}, counts);
//   processor.process(undecodable);
//   EXPECT_EQ(counts.drops(collector::DropCause::kMalformed), 1u);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "intake/datagram_counts.h"
#include "process/processor_counts.h"

namespace test_support {

class DatagramTally final : public collector::ProcessorCounts {
 public:
  void received() override { ++received_; }
  void received(const std::string& exporter, std::uint64_t count) override {
    received_of[exporter] += count;
  }
  void dropped(collector::DropCause cause, std::uint64_t count) override {
    drops_[static_cast<std::size_t>(cause)] += count;
  }
  void dropped(collector::DropCause cause, const std::string& exporter,
               std::uint64_t count) override {
    dropped(cause, count);
    dropped_of[exporter] += count;
  }
  void sequence(const collector::SequenceKey& key, const collector::SequenceSeen& seen) override {
    if (seen.lost_change != 0) lost_of[key.exporter] += seen.lost_change;
  }
  void exporters(std::size_t streams) override { streams_ = streams; }
  void sflow_samples(const std::string& exporter, const decoder::SflowSummary& s) override {
    counter_samples_of[exporter] += s.counter_samples;
    skipped_of[exporter] += s.skipped_samples + s.skipped_records;
  }

  std::uint64_t datagrams_received() const { return received_; }
  std::uint64_t drops(collector::DropCause cause) const {
    return drops_[static_cast<std::size_t>(cause)];
  }
  std::size_t streams() const { return streams_; }

  std::map<std::string, std::uint64_t> received_of;  // by exporter, counted in batches
  std::map<std::string, std::uint64_t> dropped_of;   // by exporter, every cause
  std::map<std::string, std::int64_t> lost_of;       // by exporter, where not 0: missing minus late
  std::map<std::string, std::uint64_t> counter_samples_of;  // sFlow, by exporter
  std::map<std::string, std::uint64_t> skipped_of;  // sFlow samples and records, by exporter

 private:
  std::uint64_t received_ = 0;
  std::array<std::uint64_t, collector::kDropCauses> drops_{};
  std::size_t streams_ = 0;
};

}  // namespace test_support
