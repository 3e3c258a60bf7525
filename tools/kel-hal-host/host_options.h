#pragma once
// The command line of kel-hal-host.
#include <cstdint>
#include <string>

#include "platform/coreaudio/audio_types.h"

namespace kel::halhost {

struct HostOptions {
  std::string plugin_path;
  bool list = false;
  bool json = false;
  AudioObjectID device = 0;       // 0: the first device of the plug-in's list
  bool device_unlisted = false;   // run device even though the plug-in does not list it
  uint32_t buffer_frames = 0;     // 0: the device's own buffer size
  double duration_seconds = 5.0;  // paced runs
  uint64_t lockstep_cycles = 0;   // > 0: this many cycles, unpaced
  double tone_hz = 0.0;           // > 0: a tone on the outputs
  double tone_level_db = -12.0;   // its peak level in dBFS
  std::string play_path;          // a WAV file on the outputs
  std::string record_path;        // the inputs recorded to this WAV file
  bool allow_start_failure = false;
  std::string client_bundle = "org.kelvane.hal-host";
  UInt32 client_id = 1;
  bool realtime = true;
  bool quiet = false;             // no per-second lines
  bool telemetry = false;         // read the plug-in's telemetry page every second
  double start_delay_seconds = 0.0;  // wait this long between Initialize and StartIO
  double linger_seconds = 0.0;       // keep the plug-in loaded this long after StopIO
  bool describe_at_end = false;      // read the run device again (with channel names) at the end
  bool serve_clients = false;        // answer the device list and short IO runs on the local socket
};

// The plug-in's main device, which it never puts in its device list.
constexpr AudioObjectID kMainDeviceObject = 2;

// Exit codes of the tool.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,          // bad options or an unreadable input file
  kExitPluginFailed = 3,   // the plug-in could not be loaded or initialized
  kExitDeviceFailed = 4,   // no device to run, or a device setting was refused
  kExitStartRefused = 5,   // StartIO failed (and --allow-start-failure was not given)
  kExitIoFailed = 6,       // IO calls failed, no cycle ran, or the recording could not be written
};

// The usage text.
std::string host_usage();

// Parses the arguments after the program name into out (starting from its defaults, with
// default_plugin as the plug-in path); false with an error text. *help is set for --help.
bool parse_host_options(int argc, const char* const* argv, const std::string& default_plugin, HostOptions* out,
                        bool* help, std::string* error);

}  // namespace kel::halhost
