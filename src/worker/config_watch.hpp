// The worker's configuration snapshot channel: one current snapshot (the configuration and what
// has been prepared for it) with a version counter.
//
// The main loop keeps the publishing side; tasks that publish (tool re-verification, the storage
// role) change the snapshot in place and bump the version; readers copy the current value, and
// subscribers are called once per new version. A ConfigWatch is a cheap shared handle: copies
// refer to the same channel and any thread may use any copy at once. Callbacks run on the
// publishing thread, outside the channel's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "worker/prepared.hpp"
#include "worker/worker_config.hpp"

namespace worker {

// What the channel publishes: the configuration as the file and start-up set it, and what has
// been prepared for it. Published together, so a reader never sees one without the other.
struct Snapshot {
  config::WorkerConfig config;
  Prepared prepared;
};

class ConfigWatch {
 public:
  explicit ConfigWatch(Snapshot initial);

  // A copy of the current snapshot.
  Snapshot current() const;
  std::uint64_t version() const;

  // Changes the snapshot in place under the write lock, bumps the version and calls every
  // subscriber. Does nothing once the channel is closed.
  void publish(const std::function<void(Snapshot&)>& change) const;
  void publish(Snapshot snapshot) const;

  // Calls `callback` after every later publish and once when the channel closes.
  void subscribe(std::function<void()> callback) const;

  // Closes the channel: later publishes are dropped; subscribers are called one last time.
  void close() const;
  bool closed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace worker
