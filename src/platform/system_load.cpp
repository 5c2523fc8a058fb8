/*
 * Turns the text of /proc files into load figures: the parsers work on text alone, while
 * ProcSampler reads the files and keeps the results for its getters. CPU counters only accumulate,
 * so refresh_cpu compares a new reading with the saved one and then replaces it. A failed reading
 * clears both the usage and the saved reading, so the next good one serves only as a new starting
 * point. Memory needs no such history.
 */
#include "platform/system_load.hpp"

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

namespace system_load {
namespace {

// Splits on spaces and tabs.
std::vector<std::string_view> words(std::string_view line) {
  // The views point into the caller's text, which must outlive them.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint64_t> number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be digits: "12kB" stops early and is refused.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The first line of a /proc file, or of any file; empty when it cannot be read.
std::string first_line(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string whole_file(const char* path) {
  std::ifstream in(path);
  std::string text;
  std::string line;
  // meminfo is a few dozen lines; the cap only guards against a surprise.
  while (text.size() < 65536 && std::getline(in, line)) text += line + '\n';
  return text;
}

}  // namespace

std::optional<CpuTimes> parse_cpu_times(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    const std::size_t end = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, end);
    proc_stat = end == std::string_view::npos ? std::string_view() : proc_stat.substr(end + 1);
    std::vector<std::string_view> fields = words(line);
    // Comparing the whole word passes over the lines of single processors, such as cpu0.
    if (fields.empty() || fields[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal; older kernels stop after iowait or earlier.
    if (fields.size() < 5) return std::nullopt;
    CpuTimes times;
    // For "cpu 100 0 50 800 50" the total is 1000 and idle, fields 4 and 5, is 850.
    for (std::size_t i = 1; i < fields.size() && i <= 8; ++i) {
      std::optional<std::uint64_t> ticks = number(fields[i]);
      if (!ticks) return std::nullopt;
      times.total += *ticks;
      if (i == 4 || i == 5) times.idle += *ticks;
    }
    return times;
  }
  return std::nullopt;
}

std::optional<Memory> parse_meminfo(std::string_view meminfo) {
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> available;
  std::optional<std::uint64_t> free;
  while (!meminfo.empty()) {
    const std::size_t end = meminfo.find('\n');
    std::string_view line = meminfo.substr(0, end);
    meminfo = end == std::string_view::npos ? std::string_view() : meminfo.substr(end + 1);
    std::vector<std::string_view> fields = words(line);
    if (fields.size() < 2) continue;
    std::optional<std::uint64_t> kib = number(fields[1]);
    // A larger figure would wrap when turned into bytes, so its line is skipped.
    if (!kib || *kib > UINT64_MAX / 1024) continue;
    if (fields[0] == "MemTotal:") total = *kib * 1024;
    if (fields[0] == "MemAvailable:") available = *kib * 1024;
    if (fields[0] == "MemFree:") free = *kib * 1024;
  }
  if (!total) return std::nullopt;
  const std::uint64_t spare = available ? *available : free.value_or(0);
  // Spare memory at or above the total counts as nothing used, where the unsigned subtraction
  // could wrap.
  return Memory{spare < *total ? *total - spare : 0, *total};
}

std::optional<double> cpu_usage(const CpuTimes& before, const CpuTimes& after) {
  // Checked before subtracting, as unsigned differences would wrap. From idle 850 of 1000 to idle
  // 900 of 1200, 200 ticks passed with 50 idle, which gives 75 percent.
  if (after.total <= before.total || after.idle < before.idle) return std::nullopt;
  const std::uint64_t elapsed = after.total - before.total;
  const std::uint64_t idle = after.idle - before.idle;
  if (idle > elapsed) return std::nullopt;
  return static_cast<double>(elapsed - idle) * 100.0 / static_cast<double>(elapsed);
}

void ProcSampler::refresh_cpu() {
  // The aggregate line comes first in /proc/stat, so one line is enough.
  std::optional<CpuTimes> now = parse_cpu_times(first_line("/proc/stat"));
  // The namespace is spelled out because the member cpu_usage() hides the free function.
  usage_ = last_ && now ? system_load::cpu_usage(*last_, *now) : std::nullopt;
  last_ = now;
}

void ProcSampler::refresh_memory() {
  memory_ = parse_meminfo(whole_file("/proc/meminfo")).value_or(Memory{});
}

}  // namespace system_load
