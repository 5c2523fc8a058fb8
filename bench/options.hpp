// The one option of the benchmarks that take a count ("--requests N", "--events N"). Header-only:
// every file in bench/ that ends in .cpp is a program.
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace bench {

// The value of "`option` N" among the arguments, or `fallback` without it. Throws
// std::runtime_error for another option or a value that is not positive.
inline int count_option(int argc, char** argv, const std::string& option, int fallback) {
  int count = fallback;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name != option) throw std::runtime_error("unknown option " + name);
    count = value;
  }
  return count;
}

}  // namespace bench
