#pragma once
// The command line of kel-mixer-emu.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emu-support/datagram_fault_injector.h"
#include "tools/emu-support/endpoint.h"
#include "tools/kel-mixer-emu/mixer_http_options.h"
#include "tools/kel-mixer-emu/mixer_module_options.h"

namespace kel::mixeremu {

// A control record (KERC) sent at a time after the start.
struct ScheduledControl {
  double at_s = 0;
  uint16_t type = 0;
  uint16_t arg = 0;
  uint64_t value = 0;
};

// A channel name (KERN) sent at a time after the start.
struct ScheduledName {
  double at_s = 0;
  uint16_t channel = 0;
  bool input = true;
  std::string name;
};

// A change of the outgoing block sequence at a time after the start: back to 0 (restart), or a
// step forward by `step` blocks (jump).
struct ScheduledSequenceChange {
  double at_s = 0;
  bool restart = false;
  uint32_t step = 0;
};

struct MixerOptions {
  uint32_t bind_address = 0;  // network byte order; 0 = every local address
  uint16_t port = 6130;       // where the bridge's audio and status arrive
  std::optional<emu::Endpoint> bridge;  // the bridge's receive port; unset: learned from its status
  uint16_t channels = 0;      // channels sent; 0 = the bridge's channel count from its status
  uint16_t frames = 0;        // frames per block sent; 0 = the bridge's (64 until its audio arrives)
  uint32_t rate = 48000;
  uint16_t mtu = 1500;
  bool ker1 = false;          // send KER1 instead of KEL2
  bool legacy = false;        // send each block whole in one version-1 datagram
  bool timestamps = false;    // blocks carry a media-clock time (flag 0x04)
  double skew_ppm = 0;        // the emulated server's clock runs this much fast
  bool send_tone = false;     // send generated audio at the block rate
  double tone_hz = 1000;      // 0: silence
  bool loopback = false;      // send the bridge's own audio back to it
  emu::DatagramFaults faults;  // on the audio sent (--loss drops single datagrams; a dropped block
                               // skips its sequence number)
  std::vector<ScheduledSequenceChange> sequence_changes;  // in time order
  std::vector<ScheduledControl> controls;                 // in time order
  std::vector<ScheduledName> names;                       // in time order
  bool announce = false;      // discovery beacon of kind 1
  uint16_t beacon_port = 6163;
  std::vector<emu::Endpoint> beacon_to;  // extra destinations of the announcement, once a second
  std::string name = "kel-mixer-emu";
  double duration_s = 0;      // 0: until SIGINT or SIGTERM
  std::string report_path;
  uint32_t report_interval_ms = 1000;
  uint64_t seed = 1;
  bool quiet = false;
  bool realtime = false;      // run the send loop under the real-time policy (steadier block timing)
  MixerHttpOptions http;      // the HTTP diagnostics side on 127.0.0.1
  MixerModuleOptions modules; // the module routes of the HTTP side
};

enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitSocket = 3,
  kExitReport = 4,
};

// The usage text.
std::string mixer_usage();

// Parses the arguments after the program name into out (starting from its defaults); false with
// an error text. *help is set for --help.
bool parse_mixer_options(int argc, const char* const* argv, MixerOptions* out, bool* help, std::string* error);

}  // namespace kel::mixeremu
