// The options of the benchmarks that take counts ("--requests N", "--events N"). Header-only:
// every file in bench/ that ends in .cpp is a program.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

namespace bench {

// The value of "`option` N" among the arguments, or `fallback` without it. Throws
// std::runtime_error for an option that is neither `option` nor one of `others` (the program's
// other options), or a value that is not positive.
inline int count_option(int argc, char** argv, const std::string& option, int fallback,
                        std::initializer_list<std::string_view> others = {}) {
  int count = fallback;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (value <= 0) throw std::runtime_error("option values must be positive: " + name);
    if (name == option) {
      count = value;
    } else if (std::find(others.begin(), others.end(), name) == others.end()) {
      throw std::runtime_error("unknown option " + name);
    }
  }
  return count;
}

}  // namespace bench
