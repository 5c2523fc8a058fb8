// The payload of a metrics storage job: one node's figures for one minute (MetricSample) and the
// list of them the coordinator hands to the storage node (Batch). The coordinator writes them;
// the storage node reads and vets them before anything is stored.
//
// Plain values; nothing here is shared or locked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace metrics {

// Most samples one storage job carries.
inline constexpr std::size_t kMaxBatchSamples = 256;

struct MetricSample {
  std::string node_id;
  // Start of the minute, unix seconds, a multiple of 60.
  std::int64_t minute = 0;
  std::uint32_t active_jobs = 0;
  std::uint32_t completed_jobs = 0;
  std::uint32_t failed_jobs = 0;
  std::optional<double> cpu_percent;
  std::optional<double> memory_percent;

  friend bool operator==(const MetricSample&, const MetricSample&) = default;
};
BOOST_DESCRIBE_STRUCT(MetricSample, (),
                      (node_id, minute, active_jobs, completed_jobs, failed_jobs, cpu_percent,
                       memory_percent))

struct Batch {
  std::vector<MetricSample> samples;

  // Appends the compact JSON text {"samples":[...]}, each sample's keys in declaration order and
  // absent readings as null.
  void write_json(std::string& out) const;
  // Strict reader: exactly the one key, or the one-element array.
  static Batch read_json(std::string_view text);
  // Success, or throws errors::Error with the first rule the batch breaks at unix time `now`:
  // "invalid metrics batch size", "invalid metric identity or time", "invalid metric counts",
  // "invalid metric percentages", "duplicate metric sample".
  void validate(std::int64_t now) const;

  friend bool operator==(const Batch&, const Batch&) = default;
};
BOOST_DESCRIBE_STRUCT(Batch, (), (samples))

}  // namespace metrics
