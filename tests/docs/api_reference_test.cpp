// docs/api.md against the router's table: every route is documented once, under its exact method
// and path, with the token and the body its table entry gives; nothing else is documented as a
// route. A route added, removed or renamed without the document fails here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/coordinator_config.hpp"
#include "coordinator/router.hpp"
#include "support/files.hpp"

namespace {

using coordinator::BodyKind;
using coordinator::Role;

// One route section of the document: its heading and the first line after it.
struct Section {
  std::size_t line = 0;
  std::string first_line;
};

std::string route_key(std::string_view method, std::string_view pattern) {
  return std::string(method) + " " + std::string(pattern);
}

// "METHOD /path" of a heading line "### `METHOD /path`", or "" for any other line.
std::string heading_route(std::string_view line) {
  constexpr std::string_view kOpen = "### `";
  if (!line.starts_with(kOpen) || !line.ends_with('`')) return "";
  const std::string_view inner = line.substr(kOpen.size(), line.size() - kOpen.size() - 1);
  const std::size_t space = inner.find(' ');
  if (space == std::string_view::npos || space == 0) return "";
  const std::string_view method = inner.substr(0, space);
  const std::string_view path = inner.substr(space + 1);
  const bool upper =
      std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
  if (!upper || !path.starts_with('/') || path.find_first_of(" `") != std::string_view::npos) {
    return "";
  }
  return route_key(method, path);
}

// Route headings, keyed "METHOD /path"; a heading seen twice is reported through `repeated`.
std::map<std::string, Section> documented_routes(const std::string& text,
                                                 std::vector<std::string>& repeated) {
  std::map<std::string, Section> routes;
  std::istringstream lines(text);
  std::string line;
  std::size_t number = 0;
  std::string* waiting = nullptr;  // the section whose first line comes next
  while (std::getline(lines, line)) {
    ++number;
    const std::string key = heading_route(line);
    if (!key.empty()) {
      auto [at, inserted] = routes.try_emplace(key, Section{number, ""});
      if (!inserted) repeated.push_back(key);
      waiting = inserted ? &at->second.first_line : nullptr;
      continue;
    }
    if (waiting != nullptr && !line.empty()) {
      *waiting = line;
      waiting = nullptr;
    }
  }
  return routes;
}

std::string role_word(Role role) {
  switch (role) {
    case Role::kObserver:
      return "observer";
    case Role::kNode:
      return "node";
    case Role::kProducer:
      return "producer";
  }
  return "?";
}

// The opening line a route section must have: its token, then what body it reads and how large.
std::string expected_first_line(const coordinator::RouteSpec& spec, std::uint64_t default_limit) {
  const std::uint64_t limit = spec.limit == 0 ? default_limit : spec.limit;
  const std::string bound = ", at most " + std::to_string(limit) + " bytes";
  std::string body;
  switch (spec.body) {
    case BodyKind::kNone:
      body = "Body: none.";
      break;
    case BodyKind::kJson:
      body = "Body: JSON object" + bound;
      break;
    case BodyKind::kRaw:
      body = "Body: raw bytes" + bound;
      break;
    case BodyKind::kStream:
      body = "Body: streamed" + bound;
      break;
  }
  return "Token: " + role_word(spec.role) + ". " + body;
}

TEST(ApiReference, DocumentsEveryRouteOfTheRouterTableAndNoOther) {
  const std::string text = support::read_file(std::string(VELNOR_SOURCE_DIR) + "/docs/api.md");
  std::vector<std::string> repeated;
  std::map<std::string, Section> documented = documented_routes(text, repeated);
  EXPECT_TRUE(repeated.empty()) << "documented more than once: "
                                << ::testing::PrintToString(repeated);

  // The limits the document gives are those of the default configuration.
  const std::uint64_t default_limit = coordinator::default_body_limit(config::CoordinatorConfig{});
  for (const coordinator::RouteSpec& spec : coordinator::kRoutes) {
    const std::string key = route_key(spec.method, spec.pattern);
    const auto found = documented.find(key);
    if (found == documented.end()) {
      ADD_FAILURE() << "docs/api.md has no section \"### `" << key << "`\"";
      continue;
    }
    // The body line may go on after the limit ("(the router-wide limit)."), so only its start
    // is fixed.
    const std::string expected = expected_first_line(spec, default_limit);
    EXPECT_EQ(found->second.first_line.substr(0, expected.size()), expected)
        << "docs/api.md line " << found->second.line << ": " << key;
    documented.erase(found);
  }
  for (const auto& [key, section] : documented) {
    ADD_FAILURE() << "docs/api.md line " << section.line << " documents " << key
                  << ", which the router does not serve";
  }
}

}  // namespace
