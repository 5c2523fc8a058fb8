#include "node/node_bootstrap.hpp"

#include "core/errors.hpp"

namespace node_bootstrap {

void privileged_entrypoint() {
  throw errors::fixed_message("boot service setup unavailable in this build");
}

}  // namespace node_bootstrap
