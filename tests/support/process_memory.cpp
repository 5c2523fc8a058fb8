#include "support/process_memory.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// A thread's stack pointer, as /proc/<pid>/task/<tid>/syscall shows it for a thread that is not
// running (its last two fields are the stack pointer and the program counter).
struct StackPointer {
  std::uintptr_t address = 0;
  std::string thread;
  pid_t thread_id = 0;
};

std::vector<StackPointer> stack_pointers(pid_t pid) {
  std::vector<StackPointer> out;
  std::error_code error;
  std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
  if (error) return out;
  for (const auto& task : tasks) {
    std::ifstream syscall(task.path() / "syscall");
    std::vector<std::string> fields;
    for (std::string field; syscall >> field;) fields.push_back(field);
    if (fields.size() < 3 || fields[0] == "running") continue;
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back({std::stoull(fields[fields.size() - 2], nullptr, 16), name,
                   static_cast<pid_t>(std::stol(task.path().filename().string()))});
  }
  return out;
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

std::vector<Mapping> mappings(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  if (!in) throw std::runtime_error("cannot read the mappings of process " + std::to_string(pid));
  std::vector<Mapping> out;
  std::string line;
  while (std::getline(in, line)) {
    // "start-end perms offset device inode    name"
    std::istringstream fields(line);
    Mapping mapping;
    std::string range, offset, device, inode;
    fields >> range >> mapping.permissions >> offset >> device >> inode;
    const std::size_t dash = range.find('-');
    if (dash == std::string::npos) continue;
    mapping.start = std::stoull(range.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(range.substr(dash + 1), nullptr, 16);
    std::getline(fields >> std::ws, mapping.name);
    out.push_back(std::move(mapping));
  }
  return out;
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

std::vector<Sighting> find_in_memory(pid_t pid, std::string_view needle, std::size_t largest) {
  std::vector<Sighting> found;
  if (needle.empty()) return found;
  const std::vector<Mapping> all = mappings(pid);
  const std::vector<StackPointer> pointers = stack_pointers(pid);
  const int memory =
      ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (memory < 0) {
    throw std::runtime_error("cannot open the memory of process " + std::to_string(pid));
  }
  // Read in pieces that overlap by one byte less than the needle, so that none is missed where
  // two pieces meet.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  std::string piece(kPiece + needle.size() - 1, '\0');
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  for (const Mapping& mapping : all) {
    if (mapping.permissions.size() < 2 || mapping.permissions[1] != 'w') continue;
    if (mapping.end - mapping.start > largest) continue;
    StackPointer owner;
    for (const StackPointer& pointer : pointers) {
      if (pointer.address >= mapping.start && pointer.address < mapping.end) owner = pointer;
    }
    for (std::uintptr_t at = mapping.start; at < mapping.end; at += kPiece) {
      const std::size_t want = std::min<std::uintptr_t>(piece.size(), mapping.end - at);
      const ssize_t got = ::pread(memory, piece.data(), want, static_cast<off_t>(at));
      // A page the process gave back meanwhile reads as an error: nothing of it is left.
      if (got <= 0) continue;
      const auto end = piece.begin() + got;
      for (auto hit = std::search(piece.begin(), end, searcher); hit != end;
           hit = std::search(hit + 1, end, searcher)) {
        const std::uintptr_t address = at + static_cast<std::uintptr_t>(hit - piece.begin());
        // A sighting in the overlap is found again by the next piece.
        if (address - at >= kPiece) break;
        found.push_back({mapping.name, address, static_cast<std::size_t>(mapping.end - address),
                         owner.thread, owner.thread_id});
      }
    }
  }
  ::close(memory);
  return found;
}

}  // namespace support
