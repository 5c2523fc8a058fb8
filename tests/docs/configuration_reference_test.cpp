// docs/configuration.md against the configuration records: every key the readers accept has a row
// in its file's table, and every row names a key they accept.
//
// The accepted keys are read off the records themselves with Boost.Describe, the same field lists
// the codec decodes by, so a field added to a record without a row fails here by name. A table
// (a described record, a map level or a list of tables) is a key of its own as well as the prefix
// of the keys inside it.
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "coordinator/coordinator_config.hpp"
#include "core/json.hpp"
#include "support/files.hpp"
#include "worker/worker_config.hpp"

namespace {

using KeySet = std::set<std::string>;

// The codec's own shapes: what it decodes as an optional, a map by name and a list.
using json::detail::is_map;
using json::detail::is_optional;
using json::detail::is_vector;

template <class T>
constexpr bool kDescribed = boost::describe::has_describe_members<T>::value;

// The segment that stands for a key the operator chooses, whatever the document calls it.
constexpr std::string_view kMapSegment = "<>";

template <class T>
void collect_members(const std::string& prefix, KeySet& keys);

// The keys below `key`, whose value has type T: an optional is its value; a map by name adds
// the map level as a key; a list of records and a record add their members; anything else is a
// value and adds nothing.
template <class T>
void collect_below(const std::string& key, KeySet& keys) {
  if constexpr (is_optional<T>::value) {
    collect_below<typename T::value_type>(key, keys);
  } else if constexpr (is_map<T>::value) {
    const std::string entry = key + "." + std::string(kMapSegment);
    keys.insert(entry);
    collect_below<typename T::mapped_type>(entry, keys);
  } else if constexpr (is_vector<T>::value) {
    if constexpr (kDescribed<typename T::value_type>) {
      collect_members<typename T::value_type>(key + "[]", keys);
    }
  } else if constexpr (kDescribed<T>) {
    collect_members<T>(key, keys);
  }
}

// A member left out of BOOST_DESCRIBE_STRUCT (a run-time slot) is no key: the codec refuses it.
template <class T>
void collect_members(const std::string& prefix, KeySet& keys) {
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    using Field = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
    const std::string key = prefix.empty() ? member.name : prefix + "." + member.name;
    keys.insert(key);
    collect_below<Field>(key, keys);
  });
}

template <class Record>
KeySet accepted_keys() {
  KeySet keys;
  collect_members<Record>("", keys);
  return keys;
}

// "nodes.<node-id>.token_file" -> "nodes.<>.token_file".
std::string normalised(const std::string& key) {
  std::string out;
  for (std::size_t at = 0; at < key.size(); ++at) {
    const std::size_t close = key[at] == '<' ? key.find('>', at) : std::string::npos;
    if (close == std::string::npos) {
      out += key[at];
    } else {
      out += kMapSegment;
      at = close;
    }
  }
  return out;
}

std::string trimmed(std::string text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

constexpr std::string_view kKeyTableHeader = "| key | type | default | allowed | what it does |";

// The keys of the key tables in the level-2 section `heading` of `document`, normalised.
// Failures of the document's shape (no section, a row without a key, a row with another number
// of cells, a repeated key) are reported as test failures.
KeySet documented_keys(const std::string& document, const std::string& heading) {
  std::istringstream lines(document);
  std::string line;
  bool in_section = false;
  bool found_section = false;
  bool in_table = false;
  int tables = 0;
  KeySet keys;
  while (std::getline(lines, line)) {
    line = trimmed(line);
    if (line.starts_with("## ")) {
      in_section = line == "## " + heading;
      found_section |= in_section;
      in_table = false;
      continue;
    }
    if (!in_section) continue;
    if (line == kKeyTableHeader) {
      in_table = true;
      ++tables;
      continue;
    }
    if (!in_table) continue;
    if (!line.starts_with("|")) {
      in_table = false;
      continue;
    }
    if (line.starts_with("|---")) continue;
    std::vector<std::string> cells;
    std::string cell;
    std::istringstream row(line.substr(1));
    while (std::getline(row, cell, '|')) cells.push_back(trimmed(cell));
    EXPECT_EQ(cells.size(), 5u) << "row of another shape in \"" << heading << "\": " << line;
    const std::string& first = cells.empty() ? line : cells.front();
    if (first.size() < 3 || first.front() != '`' || first.back() != '`') {
      ADD_FAILURE() << "row without a key in backticks in \"" << heading << "\": " << line;
      continue;
    }
    const std::string key = normalised(first.substr(1, first.size() - 2));
    EXPECT_TRUE(keys.insert(key).second) << "key documented twice: " << first;
  }
  EXPECT_TRUE(found_section) << "docs/configuration.md has no section \"## " << heading << "\"";
  EXPECT_GT(tables, 0) << "section \"" << heading << "\" has no key table";
  return keys;
}

struct ReferenceCase {
  std::string name;     // the test's name
  std::string heading;  // the level-2 section of the file's keys
  KeySet (*accepted)();
  // A key that must be among the accepted ones, so that a walk that finds nothing cannot pass.
  std::string landmark;
};

void PrintTo(const ReferenceCase& the, std::ostream* out) { *out << the.heading; }

class ConfigurationReference : public ::testing::TestWithParam<ReferenceCase> {};

TEST_P(ConfigurationReference, DocumentsExactlyTheAcceptedKeys) {
  const ReferenceCase& the = GetParam();
  const std::filesystem::path path =
      std::filesystem::path(VELNOR_SOURCE_DIR) / "docs" / "configuration.md";
  const std::string document = support::read_file(path);
  ASSERT_FALSE(document.empty()) << "cannot read " << path;

  const KeySet accepted = the.accepted();
  ASSERT_TRUE(accepted.contains(the.landmark))
      << "the walk over the record missed " << the.landmark;
  const KeySet documented = documented_keys(document, the.heading);

  for (const std::string& key : accepted) {
    EXPECT_TRUE(documented.contains(key))
        << the.heading << " key missing from docs/configuration.md: " << key;
  }
  for (const std::string& key : documented) {
    EXPECT_TRUE(accepted.contains(key))
        << the.heading << " key documented but not accepted by the reader: " << key;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, ConfigurationReference,
    ::testing::Values(ReferenceCase{"Coordinator", "coordinator.toml",
                                    &accepted_keys<config::CoordinatorConfig>,
                                    "nodes.<>.capabilities"},
                      ReferenceCase{"Worker", "worker.toml", &accepted_keys<config::WorkerConfig>,
                                    "postgres.endpoints[].port"}),
    [](const ::testing::TestParamInfo<ReferenceCase>& info) { return info.param.name; });

}  // namespace
