/*
 * Works through thread ids with a set of those already handled, so that a pass which adds nothing
 * to it ends the search, and remembers a refusal until the end so the remaining threads are still
 * set.
 */
#include "platform/process_priority.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <set>

namespace process_priority {

bool set_nice_everywhere(int nice) {
  std::set<pid_t> done;
  bool refused = false;
  // A thread started during a pass by one not yet lowered shows up in the next pass.
  for (int pass = 0; pass < 16; ++pass) {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    bool found_new = false;
    while (dirent* entry = ::readdir(tasks)) {
      pid_t tid = 0;
      const char* name = entry->d_name;
      auto [end, error] = std::from_chars(name, name + std::strlen(name), tid);
      // The entries "." and ".." fail the number parse and drop out here.
      if (error != std::errc() || *end != '\0' || tid <= 0 || done.count(tid) != 0) continue;
      found_new = true;
      // Recorded before the outcome is known, so a refused thread is not tried again.
      done.insert(tid);
      if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) != 0 && errno != ESRCH) {
        refused = true;
      }
    }
    ::closedir(tasks);
    if (!found_new) return !refused;
  }
  return !refused;
}

}  // namespace process_priority
