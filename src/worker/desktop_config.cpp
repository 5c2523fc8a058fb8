/*
 * Checks each numeric desktop key against an inclusive range and throws at the first one outside
 * it.
 */
#include "worker/desktop_config.hpp"

namespace worker_desktop {

void DesktopConfig::validate() const {
  if (max_jobs < 1 || max_jobs > 8) throw errors::fixed_message("desktop max_jobs must be 1..8");
  if (max_cpu_threads < 1 || max_cpu_threads > 2) {
    throw errors::fixed_message("desktop max_cpu_threads must be 1..2");
  }
  if (cpu_pause_percent < 10 || cpu_pause_percent > 95) {
    throw errors::fixed_message("desktop CPU admission threshold must be 10..95");
  }
  if (memory_pause_percent < 25 || memory_pause_percent > 95) {
    throw errors::fixed_message("desktop memory admission threshold must be 25..95");
  }
  // Both GPU keys share one message, so it does not tell which one failed: a use threshold of 0
  // and a memory threshold of 101 both end here.
  if (gpu_pause_percent < 1 || gpu_pause_percent > 100 || gpu_memory_pause_percent < 1 ||
      gpu_memory_pause_percent > 100) {
    throw errors::fixed_message("desktop GPU admission thresholds must be 1..100");
  }
}

}  // namespace worker_desktop
