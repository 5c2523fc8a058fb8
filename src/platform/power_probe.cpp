#include "platform/power_probe.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/probe_process.hpp"

namespace power_probe {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t code = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, code = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, code = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, code = lead & 0x07, minimum = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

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
    if (!valid_utf8(outcome.output)) return std::nullopt;
    return std::move(outcome.output);
  } catch (const std::exception&) {
    // A probe that cannot be started or watched leaves the power source unknown; admission then
    // holds back work rather than failing the worker.
    return std::nullopt;
  }
}

}  // namespace power_probe
