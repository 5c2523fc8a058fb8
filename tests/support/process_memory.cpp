#include "support/process_memory.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace support {
namespace {

// The value in KiB of the line "field: N kB" of a /proc file; throws when it has none.
long proc_kib(const std::filesystem::path& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  throw std::runtime_error("no " + field + " in " + file.string());
}

}  // namespace

int MemoryFigures::thread_count() const {
  int count = 0;
  for (const auto& [name, number] : threads) count += number;
  return count;
}

std::map<std::string, int> thread_names(pid_t pid) {
  std::map<std::string, int> names;
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return names;
  for (const auto& task : tasks) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // A thread that ended between the listing and the read has no name left to count.
    if (std::getline(comm, name)) ++names[name];
  }
  return names;
}

std::string describe_threads(const std::map<std::string, int>& threads) {
  std::string text;
  for (const auto& [name, number] : threads) {
    if (!text.empty()) text += " ";
    text += name;
    if (number > 1) text += " x" + std::to_string(number);
  }
  return text;
}

MemoryFigures memory_figures(pid_t pid) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  MemoryFigures figures;
  figures.resident = proc_kib(proc / "status", "VmRSS");
  figures.anonymous = proc_kib(proc / "status", "RssAnon");
  figures.file = proc_kib(proc / "status", "RssFile");
  figures.peak = proc_kib(proc / "status", "VmHWM");
  figures.proportional = proc_kib(proc / "smaps_rollup", "Pss");
  figures.threads = thread_names(pid);
  return figures;
}

}  // namespace support
