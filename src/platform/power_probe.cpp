#include "platform/power_probe.hpp"

#include <sys/stat.h>

#include <exception>
#include <utility>

#include "core/process.hpp"
#include "core/text.hpp"

namespace power_probe {

bool trusted(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> query(const Probe& probe) {
  if (!probe.program.is_absolute() || !trusted(probe.program)) return std::nullopt;
  process::Command command;
  command.argv = {probe.program.native(), "-g", "batt"};
  command.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  command.output = process::OutputPolicy::at_most(kMaxOutputBytes);
  command.timeout = probe.timeout;
  try {
    process::Result result = process::run_blocking(std::move(command));
    if (!result.succeeded() || !text::valid_utf8(result.output)) return std::nullopt;
    return std::move(result.output);
  } catch (const std::exception&) {
    // A probe that cannot be started or watched leaves the power source unknown; admission then
    // holds back work rather than failing the worker.
    return std::nullopt;
  }
}

}  // namespace power_probe
