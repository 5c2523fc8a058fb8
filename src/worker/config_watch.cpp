/*
 * Keeps one snapshot, its version, the closed flag and the subscriber list behind a single shared
 * mutex, which copies of the handle reach through state_. A publish changes the snapshot and
 * raises the version under the exclusive lock, then notifies after releasing it. Closing follows
 * the same two steps but leaves the version unchanged.
 */
#include "worker/config_watch.hpp"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace worker {

struct ConfigWatch::State {
  mutable std::shared_mutex lock;
  Snapshot snapshot;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::function<void()>> subscribers;

  void notify() {
    // Calling from a copy, with no lock held, lets a callback use current() or subscribe() without
    // deadlock.
    std::vector<std::function<void()>> copy;
    {
      std::shared_lock read(lock);
      copy = subscribers;
    }
    for (const auto& callback : copy) callback();
  }
};

ConfigWatch::ConfigWatch(Snapshot initial) : state_(std::make_shared<State>()) {
  state_->snapshot = std::move(initial);
}

Snapshot ConfigWatch::current() const {
  std::shared_lock read(state_->lock);
  return state_->snapshot;
}

std::uint64_t ConfigWatch::version() const {
  std::shared_lock read(state_->lock);
  return state_->version;
}

void ConfigWatch::publish(const std::function<void(Snapshot&)>& change) const {
  {
    std::unique_lock write(state_->lock);
    if (state_->closed) return;
    // The exclusive lock is held here, so `change` must not call back into this channel.
    change(state_->snapshot);
    ++state_->version;
  }
  state_->notify();
}

void ConfigWatch::publish(Snapshot snapshot) const {
  publish([&snapshot](Snapshot& current) { current = std::move(snapshot); });
}

void ConfigWatch::subscribe(std::function<void()> callback) const {
  std::unique_lock write(state_->lock);
  state_->subscribers.push_back(std::move(callback));
}

void ConfigWatch::close() const {
  {
    std::unique_lock write(state_->lock);
    if (state_->closed) return;
    state_->closed = true;
  }
  state_->notify();
}

bool ConfigWatch::closed() const {
  std::shared_lock read(state_->lock);
  return state_->closed;
}

}  // namespace worker
