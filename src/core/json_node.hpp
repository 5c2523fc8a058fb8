// Lookups in a parsed document (json::Node) for readers that take a few members of a larger
// object and ignore the rest: ffprobe's report, a job payload's fixed members.
//
// Includes core only. Stateless; any thread may call them on a tree it may read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/json.hpp"

namespace json_node {

// The first member `key` of an object node, or null (also when `node` is not an object).
const json::Node* member(const json::Node& node, std::string_view key);

// The text of the first member `key` when it is a string; nothing otherwise.
std::optional<std::string_view> string_member(const json::Node& node, std::string_view key);

// The value of the first member `key` when it is a non-negative integer; nothing otherwise.
std::optional<std::uint64_t> unsigned_member(const json::Node& node, std::string_view key);

}  // namespace json_node
