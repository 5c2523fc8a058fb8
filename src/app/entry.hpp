// Process entry of velnor-compute. The entry and the second-level dispatch (app/async_main) sit on
// top of every role and are the only modules that include them all.
//
// run() reads the command line once, serves the first-level modes that must run without an async
// runtime (desktop storage and cleanup, the desktop line protocol, boot-service set-up, the local
// runtime helper, image previews) and hands every other command line to the second level. It
// prepares the environment and the file-creation mask where a mode needs them, all while the
// process still has its only thread, and ends the process itself with the mode's status. The
// worker, the one mode that opens PostgreSQL connections, starts without any PG* variable: libpq
// reads them for every setting a connection leaves unset, and some cannot be pinned at all.
//
// Only the entry prints errors: a first-level failure as its mode's fixed sentence without detail,
// a second-level failure as "compute runtime could not start: " followed by the whole error chain.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codec.hpp"

namespace entry {

// The operations the entry dispatches to, and the removal of one environment variable.
// installed_modes() holds the real ones; tests substitute their own to observe what a mode sees.
struct Modes {
  std::function<void(const std::filesystem::path& directory)> prepare_storage;
  std::function<void(const std::filesystem::path& directory)> cleanup_storage;
  std::function<void()> boot_setup;
  std::function<void()> desktop_local;
  std::function<void(const std::filesystem::path& directory, const codec::Uuid& nonce)>
      local_runtime_helper;
  std::function<void()> image_preview;
  // Builds the runtime and runs the second level; returns its exit status or throws its error.
  std::function<int(std::vector<std::string> arguments)> second_level;
  // Removes one environment variable by name: 0, or -1 with errno set, as ::unsetenv answers.
  // Every removal the entry makes goes through it, so that tests can make one fail.
  std::function<int(const char* name)> remove_variable = ::unsetenv;
};

// The operations of this build.
Modes installed_modes();

// Runs the command line `argv` (argc entries, the program name first) and ends the process.
[[noreturn]] void run(int argc, char** argv, const Modes& modes);

// Flushes standard output and error and ends the process at once with `status` (1 instead of 0
// when standard output could not be flushed). Threads and tasks still running are abandoned.
[[noreturn]] void finish(int status);

}  // namespace entry
