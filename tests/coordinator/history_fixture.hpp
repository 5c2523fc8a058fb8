// What the worker-history tests share: a network whose designated storage node keeps metrics and
// event history beside two ordinary nodes, and a valid operational event to store.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "coordinator/coordinator_config.hpp"
#include "core/build_constants.hpp"
#include "job_fixture.hpp"
#include "telemetry/operational_events.hpp"

namespace history_fixture {

inline const std::string kStore(build::kDesignatedStorageNode);

// node-a and node-b take sha256; the storage node holds the three storage kinds and is the
// coordinator's metrics storage node.
inline job_fixture::Fixture storage_network() {
  return job_fixture::Fixture{
      {{"node-a", {"sha256"}},
       {"node-b", {"sha256"}},
       {kStore, {"metrics.store.v1", "events.store.v1", "events.query.v1"}}},
      [](config::CoordinatorConfig& config) { config.metrics_storage_node = kStore; }};
}

// A failed sha256 job's event number `n`, occurred at `at`.
inline operational_events::Event event(int n, std::int64_t at) {
  operational_events::Event made;
  made.id = fmt::format("00000000-0000-4000-8000-{:012d}", n);
  made.occurred_at = at;
  made.code = operational_events::Code::job_failed;
  made.level = operational_events::Level::error;
  made.kind = operational_events::EventKind::sha256;
  made.outcome = operational_events::EventOutcome::failed;
  made.duration_ms = 42;
  made.version = "0.7.13";
  return made;
}

}  // namespace history_fixture
