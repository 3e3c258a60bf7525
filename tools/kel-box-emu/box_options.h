#pragma once
// The command line of kel-box-emu.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/emu-support/datagram_fault_injector.h"
#include "tools/emu-support/endpoint.h"
#include "tools/kel-box-emu/box_diag_options.h"
#include "tools/kel-box-emu/box_logs_report.h"

namespace kel::boxemu {

// One rate the box supports with its channel counts there.
struct BoxRate {
  uint32_t rate = 0;
  uint16_t inputs = 0;
  uint16_t outputs = 0;
};

// Scripted losses at a time after the start: a run of whole capture blocks, or the one datagram
// of the next block that carries a given channel.
struct ScriptedBlockLoss {
  double at_s = 0;
  uint32_t blocks = 0;
};
struct ScriptedSliceLoss {
  double at_s = 0;
  uint16_t channel = 0;
};

// A scripted answer of the HTTP service for one path: a status without a body, silence until the
// client gives up, the reply sent one byte at a time, a reply larger than any client accepts, a
// status 200 whose body is not JSON, or a status 200 with an empty body.
struct HttpFault {
  enum class Kind : uint8_t { kStatus, kSilent, kTrickle, kOversize, kNotJson, kEmpty };
  std::string path;
  Kind kind = Kind::kStatus;
  uint16_t status = 500;
};

// What the box's card endpoint reports about its audio card.
struct CardPassportText {
  std::string summary = "works";
  std::string profile = "known";
  std::string latency = "measured";
  std::string runtime = "clean";
};

struct BoxOptions {
  uint32_t bind_address = 0;  // network byte order; 0 = every local address
  uint16_t data_port = 6138;
  uint16_t beacon_port = 6163;  // 0: no discovery beacon
  std::vector<emu::Endpoint> beacon_to;  // extra destinations of the announcement, once a second
  std::string name = "kel-box-emu";
  std::string model = "UltraLiteMk3";
  std::string card = "MOTU UltraLite-mk3";
  uint16_t inputs = 18;
  uint16_t outputs = 14;
  uint32_t rate = 48000;
  std::vector<BoxRate> rates;  // filled by the parser: every supported rate with its counts
  uint16_t frames = 64;        // frames per capture block
  uint16_t mtu = 1500;         // slicing of the capture blocks
  bool low_latency = false;
  uint8_t playout_byte = 0;
  uint32_t status_ms = 500;
  uint32_t owner_timeout_ms = 5000;
  uint32_t rate_switch_ms = 250;
  int32_t loopback_delay_ms = -1;  // -1: no loopback
  emu::DatagramFaults faults;  // on the capture datagrams (--drop-slices drops single ones)
  std::vector<ScriptedBlockLoss> lose_blocks;  // in time order
  std::vector<ScriptedSliceLoss> lose_slices;  // in time order
  std::vector<emu::Endpoint> capture_to;  // also get the capture and the status, claimed or not
  uint16_t send_inputs = 0;          // > 0: capture blocks carry this many channels, whatever the status says
  uint32_t pause_ms = 0;
  double pause_at_s = 1.0;
  double skew_ppm = 0;
  uint32_t jitter_us = 0;
  std::optional<double> move_port_at_s;
  uint16_t move_port_to = 0;
  std::optional<emu::Endpoint> foreign_owner;
  uint32_t send_from = 0;  // network byte order; 0 = the socket's own address
  double duration_s = 0;   // 0: until SIGINT or SIGTERM
  std::string json_out;
  uint32_t json_interval_ms = 1000;
  uint64_t seed = 1;
  double tone_hz = 1000;  // 0: silence on the channels the loopback does not fill
  bool quiet = false;
  bool progress = false;  // one line a second on standard output
  bool realtime = false;  // run the box's loop under the real-time policy (steadier capture timing)
  uint16_t http_port = 5106;  // the HTTP service (telemetry, health, card); 0: none
  std::vector<HttpFault> http_faults;
  std::vector<std::string> probe_faults;  // damage done by the self-test probes (box_probe_routes.h)
  CardPassportText passport;
  std::string build_stamp = "kel-box-emu";
  bool announce_channels = false;              // the announcement carries the channel counts
  std::optional<std::array<uint8_t, 8>> node_id;  // the announcement carries this id
  uint32_t reboot_silent_ms = 3000;            // a reboot keeps the box silent this long
  BoxDiagOptions diag;  // scripted counters and anomalies of the diagnostics routes
  BoxLogsReport logs_report;  // the scripted report of /api/v1/logs and its push

  // The counts at a supported rate; the overall counts when the rate is not listed.
  BoxRate counts_at(uint32_t rate) const;
};

// Exit codes of the tool.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,       // bad options
  kExitSocket = 3,      // the data socket could not be opened or bound
  kExitReport = 4,      // the JSON report could not be written
};

// The usage text.
std::string box_usage();

// Parses the arguments after the program name into out (starting from its defaults); false with
// an error text. *help is set for --help.
bool parse_box_options(int argc, const char* const* argv, BoxOptions* out, bool* help, std::string* error);

}  // namespace kel::boxemu
