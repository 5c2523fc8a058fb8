#include "worker/worker_capacity.hpp"

#include <boost/json/array.hpp>

namespace worker_capacity {

boost::json::value Gpu::to_value(std::span<const Gpu> gpus) {
  boost::json::array array;
  array.reserve(gpus.size());
  for (const Gpu& gpu : gpus) array.push_back(json::to_value(gpu));
  return array;
}

}  // namespace worker_capacity
