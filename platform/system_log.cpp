/*
 * Formats log messages and hands each to the installed sink or, without one, to syslog, with a
 * copy on standard error when KEL_SYSTEM_LOG_STDERR is set. Handles are created once per subsystem
 * and category pair and then reused. One mutex guards the sink both while it is replaced and while
 * it runs.
 */
#include "platform/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

struct kel_system_log_handle {
  std::string subsystem;
  std::string category;
};

namespace kel::platform {
namespace {

std::mutex& sink_mutex() {
  static std::mutex m;
  return m;
}

SystemLogSink& sink() {
  static SystemLogSink s;
  return s;
}

}  // namespace

os_log_t system_log_default() {
  static kel_system_log_handle handle{"", ""};
  return &handle;
}

os_log_t system_log_create(const char* subsystem, const char* category) {
  static std::mutex m;
  // Never freed, so handles stay usable even while static objects are destroyed at exit.
  static auto* handles = new std::map<std::pair<std::string, std::string>, kel_system_log_handle*>();
  std::lock_guard<std::mutex> lock(m);
  auto key = std::make_pair(std::string(subsystem ? subsystem : ""), std::string(category ? category : ""));
  auto it = handles->find(key);
  if (it != handles->end()) return it->second;
  auto* h = new kel_system_log_handle{key.first, key.second};
  handles->emplace(key, h);
  return h;
}

void system_log(os_log_t log, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  // Longer messages are cut to 1023 bytes.
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  const std::string subsystem = log ? log->subsystem : std::string();
  {
    std::lock_guard<std::mutex> lock(sink_mutex());
    if (sink()) {
      // Runs with the mutex held, so a sink must not call system_log or set_system_log_sink
      // itself: that would deadlock.
      sink()(subsystem, text);
      return;
    }
  }
  if (std::getenv("KEL_SYSTEM_LOG_STDERR")) std::fprintf(stderr, "[%s] %s\n", subsystem.c_str(), text);
  // The subsystem tags the line so a reader of the system journal can select it.
  if (subsystem.empty()) {
    syslog(LOG_NOTICE, "%s", text);
  } else {
    syslog(LOG_NOTICE, "[%s] %s", subsystem.c_str(), text);
  }
}

void set_system_log_sink(SystemLogSink s) {
  std::lock_guard<std::mutex> lock(sink_mutex());
  // An empty function sends later messages to syslog again.
  sink() = std::move(s);
}

}  // namespace kel::platform
