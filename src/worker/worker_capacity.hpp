// The worker's capacity report: its GPUs and desktop admission state.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/json/value.hpp>

#include "core/json.hpp"

namespace worker_capacity {

// One GPU as the worker reports it.
struct Gpu {
  std::string id;
  std::string backend;
  std::optional<std::uint32_t> index;
  std::string model;
  bool available = false;
  bool active = false;
  std::optional<std::uint8_t> utilization_percent;
  std::optional<std::uint8_t> memory_percent;

  // The list as a JSON array of objects with every member present (absent values as null), in
  // list order. Checks no ranges.
  static boost::json::value to_value(std::span<const Gpu> gpus);
};
BOOST_DESCRIBE_STRUCT(Gpu, (),
                      (id, backend, index, model, available, active, utilization_percent,
                       memory_percent))

}  // namespace worker_capacity
