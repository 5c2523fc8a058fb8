// The short modes the desktop application starts: preparing and cleaning the private storage of a
// bundled worker, and the local line protocol (sha256 and text_stats requests on standard input).
//
// These run before any async runtime exists, on the process's only thread. Not part of this build
// yet: each operation fails with a fixed error, which the entry turns into its mode's fixed line.
#pragma once

#include <filesystem>

namespace desktop_local {

// Creates (0700) or checks the bundled worker's private storage directory.
void prepare_storage(const std::filesystem::path& directory);

// Prepares the storage directory, then removes the worker's database, token and journal files.
void cleanup_storage(const std::filesystem::path& directory);

// Serves the desktop line protocol on standard input and output until it ends.
void run_stdio();

}  // namespace desktop_local
