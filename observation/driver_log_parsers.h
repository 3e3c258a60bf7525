#pragma once
// Facts read from the tail of the plug-in's log: the audio application still attached, and the
// frames of the newest IO cycle.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kel::driver {

constexpr size_t kDriverLogTailBytes = 262144;
constexpr const char* kNoActiveClient = "None / Idle";

// The last 256 KiB of the regular file at path, raw; empty when it cannot be opened or is not a
// regular file (a FIFO or device is never read, so a caller cannot hang on one).
std::string read_driver_log_tail(const std::string& path);

// The display name of an audio application ("Logic Pro", "REAPER" ...; unknown names unchanged),
// followed by " (PID id)" when the id text is not empty.
std::string format_readable_process_name(const std::string& name, const std::string& pid);

// The newest client that was added and not removed later (the panel's own processes ignored), as
// a display name; "None / Idle" when there is none.
std::string parse_active_client_from_log_content(std::string_view content);
// The same from the tail of the log at path.
std::string detect_active_client_from_log(const std::string& path);

// The frames of the newest WriteMix or ReadInput line, 0 when the newest relevant line says the
// last client stopped, a count is above 65536, or no line gives one.
uint32_t parse_io_frames_from_log_content(std::string_view content);
// The same from the tail of the log at path.
uint32_t detect_io_frames_from_log(const std::string& path);

}  // namespace kel::driver
