// Tool re-verification: the worker's long-lived check that the tools behind what it offers are
// still the ones it prepared. Every minute while the worker holds no claim it re-proves the media
// tool set's FFmpeg and FFprobe, looks for a GPU the tool set cannot use yet, and checks the
// interpreters of the prepared managed-Python commands. When something changed it withdraws what
// is no longer safe to offer from the configuration snapshot at once, prepares the capabilities
// again on a private copy, and publishes the outcome.
//
// One task per worker. It changes the worker only through the snapshot channel, holding the
// channel's lock only to copy, withdraw or publish; preparation runs without a lock.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "desktop/local_runtime.hpp"
#include "media/media_video.hpp"
#include "worker/config_watch.hpp"
#include "worker/worker_store.hpp"

namespace worker {

// How one check ended.
enum class ReverifyCheck {
  skipped,    // a claim is journaled (or the journal could not be read)
  unchanged,  // every tool held; nothing published
  refreshed,  // withdrawn, prepared again and published
};

struct ReverifyOptions {
  // Pause before each check.
  std::chrono::steady_clock::duration period = std::chrono::seconds(60);
  // Least time between two refreshes caused by a detected GPU (the first counted from the start).
  std::chrono::steady_clock::duration gpu_refresh = std::chrono::seconds(300);
  // Limit of one preparation; past it the preparation is stopped and what it set up stands.
  std::chrono::steady_clock::duration preparation_limit = std::chrono::seconds(180);
  // The GPUs the worker knows of without an encoder probe.
  media_video::NvidiaInventory inventory;
  // Where preparation's discovery looks.
  media_video::DiscoverySettings discovery;
  // Called after each check with how it ended (tests watch it).
  std::function<void(ReverifyCheck)> checked;
};

// Runs until cancelled: checks every `period` and refreshes the snapshot when a tool changed.
// `attested` are the host's attested tools, handed to every preparation. Never fails on its own.
boost::asio::awaitable<void> reverify_tools(ConfigWatch snapshots, WorkerStore store,
                                            std::optional<local_runtime::AttestedTools> attested,
                                            ReverifyOptions options = {});

}  // namespace worker
