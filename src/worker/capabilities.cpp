#include "worker/capabilities.hpp"

#include <memory>

#include "media/media_video.hpp"

namespace worker {

boost::asio::awaitable<void> prepare_capabilities(
    const config::WorkerConfig& config, Prepared& prepared,
    std::optional<local_runtime::AttestedTools> tools) {
  if (!config.video_processing || !tools) co_return;
  try {
    // Scratch directories go to the system temporary directory: the configuration names no
    // scratch parent.
    media_video::DiscoverySettings settings;
    std::optional<media_video::MediaTools> found =
        co_await media_video::MediaTools::discover(std::move(tools), std::move(settings));
    if (found) {
      prepared.media_tools = std::make_shared<const media_video::MediaTools>(std::move(*found));
    }
  } catch (...) {
    // Without a usable tool set the video kinds are simply not offered.
  }
}

}  // namespace worker
