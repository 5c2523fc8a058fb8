/*
 * Converts metric batches to and from JSON and checks a batch against fixed limits, stopping with
 * an exception at the first sample that breaks one.
 */
#include "telemetry/metric_batch.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <utility>

#include "core/clock.hpp"
#include "core/config.hpp"
#include "core/errors.hpp"

namespace metrics {
namespace {

constexpr std::int64_t kMaxAheadSeconds = 60;
constexpr std::int64_t kMaxBehindSeconds = 7200;
constexpr std::uint32_t kMaxActiveJobs = 32;
constexpr std::uint32_t kMaxFinishedJobs = 1000000;

bool valid_percent(const std::optional<double>& value) {
  return !value || (std::isfinite(*value) && *value >= 0 && *value <= 100);
}

}  // namespace

void Batch::write_json(std::string& out) const { json::append_text(out, *this); }

Batch Batch::read_json(std::string_view text) { return json::from_text<Batch>(text); }

void Batch::validate(std::int64_t now) const {
  if (samples.empty() || samples.size() > kMaxBatchSamples) {
    throw errors::Error("invalid metrics batch size");
  }
  // With now = 1,000,000 the window runs from 992,800 to 1,000,060, so minute 1,000,020 passes and
  // 1,000,080 is refused. Saturating addition keeps an extreme `now` from wrapping round.
  const std::int64_t earliest = timekeeping::saturating_add(now, -kMaxBehindSeconds);
  const std::int64_t latest = timekeeping::saturating_add(now, kMaxAheadSeconds);
  // The keys view the samples' own node_id strings, so the set must not outlive the batch.
  std::set<std::pair<std::string_view, std::int64_t>> seen;
  for (const MetricSample& sample : samples) {
    if (!config::valid_identifier(sample.node_id) || sample.minute % 60 != 0 ||
        sample.minute > latest || sample.minute < earliest) {
      throw errors::Error("invalid metric identity or time");
    }
    if (sample.active_jobs > kMaxActiveJobs || sample.completed_jobs > kMaxFinishedJobs ||
        sample.failed_jobs > kMaxFinishedJobs) {
      throw errors::Error("invalid metric counts");
    }
    if (!valid_percent(sample.cpu_percent) || !valid_percent(sample.memory_percent)) {
      throw errors::Error("invalid metric percentages");
    }
    // One node may appear many times and one minute may belong to many nodes; only the pair must
    // be unique.
    if (!seen.emplace(sample.node_id, sample.minute).second) {
      throw errors::Error("duplicate metric sample");
    }
  }
}

}  // namespace metrics
