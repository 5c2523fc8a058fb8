// Small helpers shared by the configuration tests.
#pragma once

#include <string>
#include <string_view>

#include "core/config_file.hpp"
#include "core/errors.hpp"

namespace config_tests {

// The codec's message of a failed TOML decode (the last line of the reader's report), or "" when
// the text decodes.
template <class T>
std::string decode_failure(std::string_view toml) {
  try {
    config::from_toml<T>(toml);
  } catch (const json::DecodeError& error) {
    std::string message = error.message();
    while (!message.empty() && message.back() == '\n') message.pop_back();
    const auto newline = message.rfind('\n');
    return newline == std::string::npos ? message : message.substr(newline + 1);
  }
  return "";
}

// The message a record's validate(arguments...) throws, or "" when it passes.
template <class T, class... Arguments>
std::string validation_failure(const T& record, const Arguments&... arguments) {
  try {
    record.validate(arguments...);
  } catch (const errors::Error& error) {
    return error.message();
  }
  return "";
}

}  // namespace config_tests
