// How the memory benchmarks print what support/process_memory reads of a process, and their one
// option: how long a process settles before it is measured idle. Header-only: every file in
// bench/ that ends in .cpp is a program.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "support/process_memory.hpp"

namespace bench {

// How long after its start a process is measured idle, unless "--settle S" says otherwise.
inline constexpr std::chrono::seconds kIdleSettle{60};

// Prints one figure from KiB in MiB and in decimal MB (the unit of the 20 MB goal), its label
// padded so the values line up.
inline void print_mib(const std::string& label, long kib) {
  const double bytes = static_cast<double>(kib) * 1024;
  std::printf("%-44s %8.1f MiB %6.1f MB\n", label.c_str(), bytes / (1024 * 1024), bytes / 1e6);
}

// Prints `numerator` / `denominator` on a line of its own, labelled like the figures.
inline void print_ratio(const std::string& label, long numerator, long denominator) {
  std::printf("%-44s %8.2f\n", label.c_str(),
              static_cast<double>(numerator) / static_cast<double>(denominator));
}

// Prints resident, proportional, anonymous and file memory and the thread count, each on a line
// of its own headed by `label`, then one line naming the threads.
inline void print_memory(const std::string& label, const support::MemoryFigures& figures) {
  print_mib(label + " resident", figures.resident);
  print_mib(label + " proportional (PSS)", figures.proportional);
  print_mib(label + " anonymous", figures.anonymous);
  print_mib(label + " file pages", figures.file);
  std::printf("%-44s %8d\n", (label + " threads").c_str(), figures.thread_count());
  std::printf("%s thread names: %s\n", label.c_str(),
              support::describe_threads(figures.threads).c_str());
}

// The seconds of "--settle S", 0 to 3600; throws std::runtime_error for anything else.
inline std::chrono::seconds settle_value(const std::string& text) {
  char* end = nullptr;
  const long seconds = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || seconds < 0 || seconds > 3600) {
    throw std::runtime_error("--settle takes seconds from 0 to 3600");
  }
  return std::chrono::seconds(seconds);
}

}  // namespace bench
