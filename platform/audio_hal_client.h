#pragma once
// The panel's view of the audio server: its device list, and a short IO run of one device as a
// second client. On this system the audio server is kel-hal-host, which answers both on a local
// stream socket while it hosts a plug-in. A client sends one request line and reads the answer
// until the server closes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kel::platform {

struct AudioHalDevice {
  bool running = false;           // some client runs the device's IO
  std::string name;               // UTF-8
  uint32_t nominal_rate = 0;      // Hz, 0 when unknown
  uint32_t input_channels = 0;
  uint32_t output_channels = 0;
};

// A short IO run of one device: its rate, buffer size and the host time of each cycle.
struct AudioHalIoRun {
  double rate = 0;               // Hz
  uint32_t buffer_frames = 0;
  std::vector<uint64_t> cycle_ns;  // host nanoseconds, oldest first
};

// A client's request line as the server reads it.
struct AudioHalRequest {
  enum class Kind { kList, kIoRun } kind = Kind::kList;
  std::string device;          // kIoRun: the device's name
  uint32_t max_cycles = 0;     // kIoRun: 1 .. kAudioHalMaxCycles
  uint32_t time_limit_ms = 0;  // kIoRun: 1 .. kAudioHalMaxRunMs
};
constexpr uint32_t kAudioHalMaxCycles = 4096;
constexpr uint32_t kAudioHalMaxRunMs = 5000;

// "list\n", or "io_run <max_cycles> <time_limit_ms> <device name>\n".
std::string format_audio_hal_request(const AudioHalRequest& request);
// The request of one line (without its line end); false when it does not parse or is out of range.
bool parse_audio_hal_request(std::string_view line, AudioHalRequest* out);
// The answer to an IO run: "ok <rate> <buffer frames>\n" and one cycle time per line.
std::string format_audio_hal_io_run(const AudioHalIoRun& run);
// The answer to a refused IO run: "refused <reason>\n".
std::string format_audio_hal_refusal(std::string_view reason);
// The run of an answer; no value for a refusal or an answer that does not parse.
std::optional<AudioHalIoRun> parse_audio_hal_io_run(std::string_view text);

// Where the audio server answers its device list: KEL_HAL_CLIENTS_SOCKET when set and not empty,
// else kel_hal_clients.sock in the product's temporary folder.
std::string audio_hal_socket_path();

// One device per line: running (0 or 1), rate, inputs, outputs and the name, separated by tabs.
std::string format_audio_hal_devices(const std::vector<AudioHalDevice>& devices);
// The devices of a list text; lines that do not parse are skipped.
std::vector<AudioHalDevice> parse_audio_hal_devices(std::string_view text);

// The audio server's devices in its order: connects to the socket at path, accepts only a server
// of this user or root, and reads the list until the server closes, within timeout_ms and 64 KiB.
// Empty when nothing serves it or anything fails.
std::vector<AudioHalDevice> query_audio_hal_devices(const std::string& path, int timeout_ms = 200);

// Asks the server at path to run the named device as a second client for at most max_cycles
// cycles or time_limit_ms; no value when nothing trusted serves it, the server refuses (the device
// already runs IO, no such device) or no answer comes within time_limit_ms plus 3 s.
std::optional<AudioHalIoRun> run_audio_hal_io(const std::string& path, const std::string& device, uint32_t max_cycles,
                                              uint32_t time_limit_ms);

// True when a server of this user or root accepts a connection on the socket at path.
bool audio_hal_is_served(const std::string& path);

}  // namespace kel::platform
