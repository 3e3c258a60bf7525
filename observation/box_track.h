#pragma once
// A box's telemetry over one measurement: each reply made a sample, the samples folded into a
// track while the run goes on, the track condensed into a summary at the end.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observation/box_ref.h"

namespace kel::driver::measure {

// The tracked counters in their storage order.
enum BoxCounter : size_t {
  kAlsaXruns,
  kReadErrors,
  kPlaybackXruns,
  kPlaybackDriftFlushes,
  kPlaybackDriftSkips,
  kPlaybackDriftInserts,
  kPlaybackConcealed,
  kPacketsSent,
  kPacketsLost,
  kPacketsReceived,
  kRejectedReturnDatagrams,
  kDeviceReconnects,
  kLinkFlaps,
  kHwCrcErrors,
  kHwMissedErrors,
  kBoxCounterCount
};

// The telemetry key of each counter, in storage order.
extern const std::array<const char*, kBoxCounterCount> kBoxCounterKeys;
// Whether a rise of each counter is recorded.
extern const std::array<bool, kBoxCounterCount> kBoxCounterRisesRecorded;

using BoxCounters = std::array<uint64_t, kBoxCounterCount>;

struct BoxSample {
  bool ok = false;
  double http_rtt_ms = 0;
  BoxCounters counters{};
  uint64_t capture_fps = 0;
  uint64_t sample_rate = 0;
  uint64_t alsa_channels_in = 0;
  uint64_t alsa_channels_out = 0;
  double cpu_load = 0;
  double cpu_temp_c = 0;
  std::string latency_mode;
  std::string build_stamp;
  std::string audio_device;
  std::string audio_card_name;
  std::string return_owner_ip;
};

struct CounterRise {
  double t_s = 0;
  std::string field;
  uint64_t delta = 0;
};

constexpr size_t kMaxCounterRises = 200;

struct BoxTrack {
  BoxTrack() = default;
  // A new track of the box: everything else zero, empty or false.
  explicit BoxTrack(BoxRef box) : ref(std::move(box)) {}

  BoxRef ref;
  int32_t samples = 0;
  int32_t failed = 0;
  BoxSample first;
  BoxSample last;
  uint64_t capture_fps_min = 0;
  uint64_t capture_fps_max = 0;
  double cpu_load_max = 0;
  double cpu_temp_max_c = 0;
  std::vector<CounterRise> rises;
  std::vector<double> rtt_ms;
  bool counters_reset = false;
  // Counter resets seen (a fall of packets_sent), and the growth of the runs of samples before
  // the latest one; the run since the latest reset counts from zero.
  int32_t resets = 0;
  BoxCounters closed_growth{};
  BoxCounters run_start{};
};

struct RttStats {
  double min = 0;
  double avg = 0;
  double p99 = 0;
  double max = 0;
};

struct BoxSummary {
  BoxRef ref;
  int32_t samples = 0;
  int32_t failed = 0;
  int32_t resets = 0;
  BoxSample last;
  BoxCounters delta{};
  RttStats http_rtt_ms;
  uint64_t capture_fps_min = 0;
  uint64_t capture_fps_max = 0;
  double cpu_load_max = 0;
  double cpu_temp_max_c = 0;
  std::vector<CounterRise> rises;
};

// The raw value of the first "key" anywhere in a flat JSON text; empty when absent.
std::string telemetry_field(std::string_view text, std::string_view key);

// The sample of one telemetry reply: ok when the text holds "ok" in quotes anywhere; numbers that
// cannot be read are 0.
BoxSample parse_box_sample(std::string_view reply, double http_rtt_ms);

// Folds one poll into the track.
void track_box_sample(BoxTrack& track, const BoxSample& sample, double t_s);

// Appends a rise of now - before when now is larger and fewer than 200 rises are held.
void record_counter_rise(BoxTrack& track, const char* key, uint64_t before, uint64_t now, double t_s);

// The summary of a track: the counters' growth over the run (summed over the runs between
// resets), the request-time statistics and the health maxima.
BoxSummary summarize_box_track(const BoxTrack& track);

}  // namespace kel::driver::measure
