// Reading and writing the files tests hand to the program: token files, key files, configurations.
//
// Stateless; any thread may call these.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace support {

// Creates or replaces `path` with `content` and `mode`; throws std::runtime_error.
void write_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0600);
// Creates or replaces `path` with `content` and mode 0600.
void write_private_file(const std::filesystem::path& path, std::string_view content);
// The whole content of `path`, or "" when it cannot be opened.
std::string read_file(const std::filesystem::path& path);

// `path` as a TOML basic string; test paths hold no quote or backslash.
std::string toml_string(const std::filesystem::path& path);

// A fresh random bearer token: 64 lower-case hexadecimal characters.
std::string random_token();

// Replaces every occurrence of `from` in `text` with `to`, left to right (replacements are not
// searched again).
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Writes a runnable copy of the velnor-compute executable under test to `path` (mode 0755), its
// symbols stripped: the sanitizer build's executable is larger than a release may be, and a copy
// without symbols runs the same and travels faster.
void write_release_copy(const std::filesystem::path& path);

}  // namespace support
