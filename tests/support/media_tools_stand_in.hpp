// A stand-in for prepared media tools in worker::Prepared.
#pragma once

#include <memory>

#include "worker/prepared.hpp"

namespace support {

// The capability rules only look at whether tools are present, so a non-null handle that is never
// dereferenced stands in for them.
inline std::shared_ptr<const media_video::MediaTools> media_tools_stand_in() {
  static int stand_in = 0;
  return std::shared_ptr<const media_video::MediaTools>(
      std::make_shared<int>(0), reinterpret_cast<const media_video::MediaTools*>(&stand_in));
}

}  // namespace support
