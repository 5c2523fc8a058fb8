#include "platform/power_probe.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <string_view>

#include "core/text.hpp"
#include "platform/probe_process.hpp"

namespace power_probe {
namespace {

}  // namespace

bool trusted(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> query(const Probe& probe) {
  if (!probe.program.is_absolute() || !trusted(probe.program)) return std::nullopt;
  probe_process::Request request;
  request.program = probe.program;
  request.arguments = {"-g", "batt"};
  request.environment = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
  request.timeout = probe.timeout;
  request.max_output = kMaxOutputBytes;
  try {
    probe_process::Outcome outcome = probe_process::run(request);
    if (outcome.ending != probe_process::Ending::exited || outcome.exit_status != 0) {
      return std::nullopt;
    }
    if (!text::valid_utf8(outcome.output)) return std::nullopt;
    return std::move(outcome.output);
  } catch (const std::exception&) {
    // A probe that cannot be started or watched leaves the power source unknown; admission then
    // holds back work rather than failing the worker.
    return std::nullopt;
  }
}

}  // namespace power_probe
