// Starting a child process that cannot outlive the test process: the kernel sends it SIGKILL when
// the test process ends, however it ends (a crash, or a runner that kills it at its time limit).
//
// The kernel ties that signal to the thread that forked, not to the process, so every child is
// forked by one thread that lives as long as the process; callers on any thread hand it their
// request and wait for the answer. The tie is cut when the child changes its effective user or
// group, or executes a set-user-ID program: a child that becomes another account has to set it
// again itself (setpriv --pdeathsig keep) or be ended some other way. Grandchildren are not tied.
// Any thread may call spawn_tethered.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace support {

struct TetheredChild {
  // Program path first, then its arguments. argv[0] is also the path that gets executed.
  std::vector<std::string> argv;
  // Exact environment as "NAME=value" entries; absent means the test's own environment.
  std::optional<std::vector<std::string>> environment;
  // Descriptors the child receives, as (ours, its number), placed in this order: a later source
  // must not be an earlier target. Ours stay as they are; as with any exec, descriptors of ours
  // without close-on-exec are inherited too.
  std::vector<std::pair<int, int>> descriptors;
  // Starts the child in a process group of its own, which it leads.
  bool own_group = false;
};

// Starts the child with SIGPIPE, SIGTERM and SIGINT at their defaults and no signal blocked, and
// answers its pid; the caller reaps it. Throws std::runtime_error naming argv[0] when it cannot be
// started, a failed execution included.
pid_t spawn_tethered(const TetheredChild& child);

}  // namespace support
