#include "platform/system_info.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kel::platform {
namespace {

constexpr size_t kSystemInfoFileCap = 1 << 20;

std::string read_small_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buffer[4096];
  while (in && text.size() < kSystemInfoFileCap) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
  }
  return text;
}

std::string trim_system_text(std::string text) {
  const char* ws = " \t\r\n";
  const size_t first = text.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(ws);
  return text.substr(first, last - first + 1);
}

// The value after the colon of the first line of text whose key (before the colon, trimmed) is key.
std::string colon_field(const std::string& text, const std::string& key, uint32_t* count = nullptr) {
  std::istringstream lines(text);
  std::string line;
  std::string value;
  bool found = false;
  uint32_t n = 0;
  while (std::getline(lines, line)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (trim_system_text(line.substr(0, colon)) != key) continue;
    ++n;
    if (!found) {
      value = trim_system_text(line.substr(colon + 1));
      found = true;
    }
  }
  if (count) *count = n;
  return value;
}

// The first "model name" of the live processor list, read only as far as it (the kernel builds
// the whole list, one block per processor, on every read).
std::string live_cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  for (int n = 0; n < 64 && std::getline(in, line); ++n) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && trim_system_text(line.substr(0, colon)) == "model name")
      return trim_system_text(line.substr(colon + 1));
  }
  return {};
}

}  // namespace

const char* os_platform_name() { return "Linux"; }

SystemInfo read_system_info(const std::string& root) {
  SystemInfo info;
  if (root.empty()) {
    // The processor list is slow to build (it asks every processor for its clock); its model
    // line does not change while the process runs.
    static const std::string cpu_model = live_cpu_model();
    static const long online = sysconf(_SC_NPROCESSORS_ONLN);
    info.cpu_model = cpu_model;
    if (online > 0) info.cpu_threads = static_cast<uint32_t>(online);
  } else {
    const std::string cpuinfo = read_small_text_file(root + "/proc/cpuinfo");
    uint32_t processors = 0;
    info.cpu_model = colon_field(cpuinfo, "model name");
    colon_field(cpuinfo, "processor", &processors);
    info.cpu_threads = processors;
  }

  auto read_memory = [](const std::string& meminfo_path) -> uint64_t {
    const std::string total = colon_field(read_small_text_file(meminfo_path), "MemTotal");
    char* end = nullptr;
    const unsigned long long kib = std::strtoull(total.c_str(), &end, 10);
    return (end != total.c_str() && kib < (~0ULL >> 10)) ? static_cast<uint64_t>(kib) << 10 : 0;
  };
  if (root.empty()) {
    static const uint64_t memory = read_memory("/proc/meminfo");  // fixed while the process runs
    info.memory_bytes = memory;
  } else {
    info.memory_bytes = read_memory(root + "/proc/meminfo");
  }

  if (root.empty()) {
    utsname names{};
    if (uname(&names) == 0) {
      info.os_name = names.sysname;
      info.os_release = names.release;
      info.machine = names.machine;
    }
  } else {
    info.os_name = trim_system_text(read_small_text_file(root + "/proc/sys/kernel/ostype"));
    info.os_release = trim_system_text(read_small_text_file(root + "/proc/sys/kernel/osrelease"));
    info.machine = trim_system_text(read_small_text_file(root + "/proc/sys/kernel/arch"));
  }

  const std::string load = read_small_text_file(root + "/proc/loadavg");
  if (!load.empty()) {
    char* end = nullptr;
    const double value = std::strtod(load.c_str(), &end);
    if (end != load.c_str() && value >= 0 && value < 1e9) info.load_average_1m = value;
  }
  return info;
}

}  // namespace kel::platform
