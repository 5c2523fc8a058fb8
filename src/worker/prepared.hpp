// What the worker has prepared for its configuration at run time: the state that no file sets and
// that decides part of what the worker offers. Capability preparation (at start-up and after tool
// re-verification) sets the media tools and the managed Python commands that are ready; the storage
// role sets whether it is active. The worker publishes the record together with its configuration
// in the snapshot channel, so the configuration itself stays exactly what the file said.
//
// A plain value. Any thread may read a record it owns or shares read-only; the worker replaces
// whole snapshots rather than changing one that others read.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

namespace media_video {
class MediaTools;
}

namespace worker {

struct Prepared {
  // The verified media tools, when capability preparation found them.
  std::shared_ptr<const media_video::MediaTools> media_tools;
  // Set by the storage role, and only ever on the designated storage node.
  bool storage_role_active = false;
  // The names of the `commands` entries whose managed Python project has been prepared and whose
  // interpreter is ready; a preparation that fails takes the name out again. Only matters for an
  // entry with managed_python.
  std::set<std::string, std::less<>> python_ready;
};

}  // namespace worker
