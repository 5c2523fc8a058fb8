// Reading configuration files: a bounded, private read of TOML text decoded into a record.
//
// Decoding uses the record codec (core/json.hpp) over a tree converted from the TOML document, so
// configuration records follow the same rules and messages as every other record. Failures carry
// the TOML reader's report: "TOML parse error at line N, column M", the source line with a marker
// under the offending item, and the message.
//
// Stateless; any thread may call these.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace config {

// Largest configuration file accepted, checked on the file's size before reading.
inline constexpr std::uint64_t kMaxConfigurationBytes = 1048576;

// Parses TOML text into a codec tree with the positions of keys, values and tables. A syntax error
// throws json::DecodeError with its position.
json::Node toml_tree(std::string_view text);

// Renders a decoding failure of `text` the way the TOML reader reports it.
std::string toml_report(std::string_view text, const json::DecodeError& error);

// Reads a configuration file: a private file of at most 1 MiB of UTF-8 text. Failures: the private
// file refusals, "configuration too large", "read configuration" over the read or UTF-8 error.
std::string read_configuration(const std::filesystem::path& path);

// Decodes TOML text into a record (not validated). A failure is json::DecodeError whose message is
// the full TOML report.
template <class T>
T from_toml(std::string_view text) {
  try {
    return json::from_node<T>(toml_tree(text));
  } catch (const json::DecodeError& error) {
    throw json::DecodeError(toml_report(text, error));
  }
}

// Reads and decodes a configuration file (not validated); decoding failures are wrapped in
// "parse configuration".
template <class T>
T load(const std::filesystem::path& path) {
  std::string text = read_configuration(path);
  try {
    return from_toml<T>(text);
  } catch (...) {
    throw errors::context_toml("parse configuration", std::current_exception());
  }
}

}  // namespace config
