/*
 * Scans an object's members in order; the typed lookups build on that scan and give the same empty
 * result for an absent key and a wrong kind.
 */
#include "core/json_node.hpp"

namespace json_node {

const json::Node* member(const json::Node& node, std::string_view key) {
  if (node.kind != json::Kind::object) return nullptr;
  for (const json::Member& entry : node.members) {
    if (entry.key == key) return entry.value.get();
  }
  return nullptr;
}

std::optional<std::string_view> string_member(const json::Node& node, std::string_view key) {
  const json::Node* value = member(node, key);
  if (value == nullptr || value->kind != json::Kind::string) return std::nullopt;
  // The view points into the node's own text, so it must not outlive the tree.
  return std::string_view(value->text);
}

std::optional<std::uint64_t> unsigned_member(const json::Node& node, std::string_view key) {
  const json::Node* value = member(node, key);
  // The magnitude carries no sign: without the negative test, -5 would come back as 5.
  if (value == nullptr || value->kind != json::Kind::integer || value->negative) {
    return std::nullopt;
  }
  return value->magnitude;
}

}  // namespace json_node
