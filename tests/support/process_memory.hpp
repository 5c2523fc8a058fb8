// The memory and threads of a running process, read from /proc: resident, proportional (PSS: each
// shared page divided among the processes that map it, so the executable's and the libraries'
// pages count only in part), anonymous and file-backed memory, and its threads by name. Used by
// the memory benchmarks and by the tests that bound a process's threads.
//
// The functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace support {

// What a process holds at one moment, in KiB, and its threads.
struct MemoryFigures {
  long resident = 0;      // VmRSS
  long proportional = 0;  // Pss of smaps_rollup
  long anonymous = 0;     // RssAnon
  long file = 0;          // RssFile
  long peak = 0;          // VmHWM: the most it was ever resident
  // Thread name (comm) to how many threads carry it.
  std::map<std::string, int> threads;

  int thread_count() const;
};

// The names of the threads process `pid` runs now, with their numbers; empty once it is gone.
std::map<std::string, int> thread_names(pid_t pid);

// "name xN" for each name, in name order, separated by spaces ("velnor-compute x5
// worker-recovery").
std::string describe_threads(const std::map<std::string, int>& threads);

// The figures of process `pid` now; throws std::runtime_error once it is gone.
MemoryFigures memory_figures(pid_t pid);

}  // namespace support
