#include "desktop/desktop_local.hpp"

#include "core/errors.hpp"

namespace desktop_local {

void prepare_storage(const std::filesystem::path&) {
  throw errors::fixed_message("desktop storage unavailable in this build");
}

void cleanup_storage(const std::filesystem::path&) {
  throw errors::fixed_message("desktop storage unavailable in this build");
}

void run_stdio() { throw errors::fixed_message("desktop processing unavailable in this build"); }

}  // namespace desktop_local
