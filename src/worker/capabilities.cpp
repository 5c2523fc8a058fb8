#include "worker/capabilities.hpp"

#include <memory>

#include "media/media_video.hpp"

namespace worker {

boost::asio::awaitable<void> prepare_capabilities(
    const config::WorkerConfig& config, Prepared& prepared,
    std::optional<local_runtime::AttestedTools> tools) {
  if (!config.video_processing || !tools) co_return;
  try {
    auto inventory = std::make_shared<media_video::NvidiaInventory>();
    std::shared_ptr<const media_video::MediaTools> found =
        co_await media_video::MediaTools::discover(config.database.parent_path(), inventory);
    prepared.media_tools = std::move(found);
  } catch (...) {
    // Without a usable tool set the video kinds are simply not offered.
  }
}

}  // namespace worker
