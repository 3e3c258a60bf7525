#pragma once
// Facts about the host machine: processor, memory, operating system and load. Read from the
// kernel's text files below a root folder, so tests hand in a fixture tree.
#include <cstdint>
#include <string>

namespace kel::platform {

struct SystemInfo {
  std::string cpu_model;       // the first "model name" of the processor list; empty when unknown
  uint32_t cpu_threads = 0;    // logical processors; 0 when unknown
  uint64_t memory_bytes = 0;   // total memory; 0 when unknown
  std::string os_name;         // the kernel's name ("Linux")
  std::string os_release;      // the kernel's release text; empty when unknown
  std::string machine;         // the processor architecture ("x86_64"); empty when unknown
  double load_average_1m = 0;  // the one-minute load average; 0 when unknown
};

// The word this platform gives its operating system in documents ("Linux").
const char* os_platform_name();

// Reads the facts below root ("" for the live system: /proc and uname); every fact that cannot be
// read keeps its zero or empty value. Never fails.
SystemInfo read_system_info(const std::string& root = "");

}  // namespace kel::platform
