// The memory and threads of a running process, read from /proc: resident, proportional (PSS: each
// shared page divided among the processes that map it, so the executable's and the libraries'
// pages count only in part), anonymous and file-backed memory, and its threads by name. Used by
// the memory benchmarks and by the tests that bound a process's threads. It also finds where a
// text lies in a process's writable memory, for those that look for a secret left behind.
//
// The functions may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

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

// One line of /proc/<pid>/maps.
struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::string permissions;  // "rw-p" and the like
  // The file's path, "[stack]", "[heap]" and the like, or "" for an anonymous mapping.
  std::string name;
};

// The mappings of process `pid`, in address order; throws std::runtime_error when they cannot be
// read.
std::vector<Mapping> mappings(pid_t pid);

// One place where a text lies in a process's memory.
struct Sighting {
  // The mapping as /proc/<pid>/maps names it: "[stack]" (the main thread's), "[heap]", a file's
  // path, or "" for an anonymous mapping (the other threads' stacks among them).
  std::string mapping;
  std::uintptr_t address = 0;
  // Bytes from the address to the mapping's end: on a stack, how far below its top.
  std::size_t below_end = 0;
  // The name and id of the thread whose stack pointer lies in the mapping (whose stack it is);
  // "" and 0 when none does.
  std::string thread;
  pid_t thread_id = 0;
};

// Every place `needle` lies in the writable memory of process `pid`: its stacks, heap, anonymous
// mappings and the writable data of its executable and libraries. A writable mapping larger than
// `largest` bytes is passed over (the address sanitizer's shadow reserves terabytes, almost none
// of it ever touched). Reads /proc/<pid>/mem, which takes root or the right to trace the process;
// the process runs on meanwhile. Throws std::runtime_error when its mappings cannot be read.
std::vector<Sighting> find_in_memory(pid_t pid, std::string_view needle,
                                     std::size_t largest = std::size_t{1} << 32);

}  // namespace support
