// Small /bin/sh programs that tests start as child processes, and watching what they leave behind.
//
// Stateless; any thread may call these.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace support {

// Writes `body` after a "#!/bin/sh" line to `path` with mode 0755 and answers the path. The file is
// written through a close-on-exec descriptor, so a child started meanwhile cannot hold it open
// (which would make starting the script fail with "text file busy").
std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body);

// Writes `text` (a whole program, its "#!" line included) the same way.
std::filesystem::path write_program(const std::filesystem::path& path, std::string_view text);

// The process id a script wrote (as text) into `path`, waiting up to `patience` for the file to
// hold a whole line; -1 when it never did.
pid_t read_pid_file(const std::filesystem::path& path,
                    std::chrono::milliseconds patience = std::chrono::seconds(10));

// True once process `pid` is gone (or only a zombie left for its new parent), waiting up to
// `patience`.
bool process_ends(pid_t pid, std::chrono::milliseconds patience = std::chrono::seconds(10));

// For a test of a deadline that must pass only once a script has got somewhere (started a
// grandchild, written a line), which a loaded machine may take longer than a short deadline to
// reach: calls `attempt` with `first`, then twice as long each time, up to `last`, until it
// answers true (the script got there in time). True when an attempt did.
bool with_growing_deadline(std::chrono::milliseconds first, std::chrono::milliseconds last,
                           const std::function<bool(std::chrono::milliseconds)>& attempt);

}  // namespace support
