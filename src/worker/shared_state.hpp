// The shared objects that the worker's long-lived tasks (heartbeat, output upload, PostgreSQL
// recovery) are handed together. Every member is a shared handle with its own lock or atomics;
// copies of the bundle refer to the same objects.
#pragma once

#include <atomic>
#include <memory>

#include "node/node_control.hpp"
#include "telemetry/operational_events.hpp"
#include "worker/worker_desktop.hpp"
#include "worker/worker_health.hpp"

namespace worker {

struct SharedState {
  worker_health::Probe probe;
  node_control::Controller commands;
  operational_events::Recorder events;
  // The MongoDB provisioning reporting switch, read by the storage-role grant task.
  std::shared_ptr<std::atomic<bool>> mongo_provisioning;
  worker_desktop::Controller desktop;
};

}  // namespace worker
