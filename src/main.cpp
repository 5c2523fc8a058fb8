// Process entry of velnor-compute.
#include <cstdio>
#include <cstring>

#include "core/build_constants.hpp"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "self-check") == 0) {
    std::printf("{\"version\":\"%s\",\"target\":\"%s\"}\n", build::kVersion.data(),
                build::kTarget.data());
    return 0;
  }
  std::fputs("unknown mode\n", stderr);
  return 1;
}
