#include "platform/self_executable.hpp"

#include <unistd.h>

#include <string>
#include <system_error>

#include "core/errors.hpp"

namespace self_executable {

std::filesystem::path path() {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) throw errors::OsError(error.value());
  // An executable replaced since start reads as "<path> (deleted)"; starting that path fails
  // with "no such file", which is the honest answer.
  return target;
}

std::filesystem::path image_reference() {
  // By pid rather than "self": the path stays valid for another process (sudo) that runs it.
  return "/proc/" + std::to_string(::getpid()) + "/exe";
}

}  // namespace self_executable
