#include "core/config_file.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>
#include <tuple>

#include "core/security.hpp"

namespace config {
namespace {

json::Position position_of(const toml::source_region& region) {
  if (region.begin.line == 0) return {};
  json::Position at{region.begin.line, region.begin.column, 1};
  if (region.end.line == region.begin.line && region.end.column > region.begin.column) {
    at.length = region.end.column - region.begin.column;
  }
  return at;
}

// Deeper nesting than this is refused rather than risking the stack (one dotted table header can
// nest thousands of levels); no configuration comes near it.
constexpr int kMaxDepth = 128;

json::Node convert(const toml::node& node, int depth);

json::Node convert_table(const toml::table& table, int depth) {
  if (depth >= kMaxDepth) {
    json::Position at = position_of(table.source());
    at.length = 1;
    throw json::DecodeError("recursion limit exceeded", at);
  }
  json::Node out;
  out.kind = json::Kind::object;
  out.at = out.end = position_of(table.source());
  for (const auto& [key, value] : table) {
    json::Member member;
    member.key = std::string(key.str());
    member.key_at = position_of(key.source());
    member.value = std::make_unique<json::Node>(convert(value, depth + 1));
    out.members.push_back(std::move(member));
  }
  // toml++ hands keys back sorted by name; records read them in the order the file wrote them, so
  // that the first problem in the file is the one reported.
  std::stable_sort(
      out.members.begin(), out.members.end(), [](const json::Member& a, const json::Member& b) {
        return std::tie(a.key_at.line, a.key_at.column) < std::tie(b.key_at.line, b.key_at.column);
      });
  return out;
}

json::Node convert(const toml::node& node, int depth) {
  json::Node out;
  switch (node.type()) {
    case toml::node_type::table:
      return convert_table(*node.as_table(), depth);
    case toml::node_type::array:
      if (depth >= kMaxDepth) {
        json::Position at = position_of(node.source());
        at.length = 1;
        throw json::DecodeError("recursion limit exceeded", at);
      }
      out.kind = json::Kind::array;
      for (const auto& element : *node.as_array()) {
        out.elements.push_back(convert(element, depth + 1));
      }
      break;
    case toml::node_type::string:
      out.kind = json::Kind::string;
      out.text = node.as_string()->get();
      break;
    case toml::node_type::integer: {
      std::int64_t value = node.as_integer()->get();
      out.kind = json::Kind::integer;
      out.negative = value < 0;
      out.magnitude =
          value < 0 ? ~static_cast<std::uint64_t>(value) + 1 : static_cast<std::uint64_t>(value);
      break;
    }
    case toml::node_type::floating_point:
      out.kind = json::Kind::floating;
      out.floating = node.as_floating_point()->get();
      break;
    case toml::node_type::boolean:
      out.kind = json::Kind::boolean;
      out.boolean = node.as_boolean()->get();
      break;
    default:
      // Dates and times fit no configuration field; they read as a map, which every field refuses.
      out.kind = json::Kind::object;
      break;
  }
  out.at = out.end = position_of(node.source());
  return out;
}

// The text of 1-based line `line`, without its line break.
std::string_view line_text(std::string_view text, std::uint32_t line) {
  std::size_t start = 0;
  for (std::uint32_t i = 1; i < line; ++i) {
    auto newline = text.find('\n', start);
    if (newline == std::string_view::npos) return {};
    start = newline + 1;
  }
  auto stop = text.find('\n', start);
  auto content =
      text.substr(start, stop == std::string_view::npos ? text.size() - start : stop - start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return content;
}

}  // namespace

json::Node toml_tree(std::string_view text) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error& error) {
    json::Position at = position_of(error.source());
    at.length = 1;
    throw json::DecodeError(std::string(error.description()), at);
  }
  json::Node root = convert_table(document, 0);
  // The document itself has no place to point at: failures about it carry no position.
  root.at = root.end = {};
  return root;
}

std::string toml_report(std::string_view text, const json::DecodeError& error) {
  const json::Position& at = error.position();
  std::string out;
  if (at.known()) {
    std::string line_number = std::to_string(at.line);
    std::string gutter(line_number.size() + 1, ' ');
    std::string_view content = line_text(text, at.line);
    std::uint32_t column = at.column > 0 ? at.column - 1 : 0;
    // The marker may reach one past the end of the line, never further.
    std::size_t room = content.size() > column ? content.size() - column : 0;
    std::size_t marks = std::max<std::size_t>(1, std::min<std::size_t>(at.length, room));
    out += fmt::format("TOML parse error at line {}, column {}\n", at.line, at.column);
    out += gutter + "|\n";
    out += fmt::format("{} | {}\n", line_number, content);
    out += gutter + "|" + std::string(column + 1, ' ') + std::string(marks, '^') + "\n";
  }
  out += error.message();
  out += '\n';
  return out;
}

std::string read_configuration(const std::filesystem::path& path) {
  security::File file = security::private_file(path);
  if (file.size() > kMaxConfigurationBytes) throw errors::Error("configuration too large");
  return errors::with_context("read configuration",
                              [&] { return security::read_text(file, kMaxConfigurationBytes); });
}

}  // namespace config
