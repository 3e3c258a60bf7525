#pragma once
// The system log stand-in: a handle per subsystem and category, and printf-style messages at the
// default level. On Linux messages go to syslog (and to standard error when KEL_SYSTEM_LOG_STDERR
// is set); tests install a sink to read them back.
#include <functional>
#include <string>

struct kel_system_log_handle;
using os_log_t = kel_system_log_handle*;

namespace kel::platform {

// The default handle, usable before any handle is created.
os_log_t system_log_default();
// Creates (or returns the existing) handle for a subsystem and category.
os_log_t system_log_create(const char* subsystem, const char* category);
// Writes one message at the default level.
void system_log(os_log_t log, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replaces where messages go; an empty function restores the default. For tests.
using SystemLogSink = std::function<void(const std::string& subsystem, const std::string& message)>;
void set_system_log_sink(SystemLogSink sink);

}  // namespace kel::platform
