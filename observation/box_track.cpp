/*
 * Turns telemetry replies into samples, folds them into a running track and condenses that track
 * at the end. Counters are compared with the previous good sample to log rises, and with the start
 * of the current run to measure growth. When packets_sent falls, the run is closed into
 * closed_growth and a new one starts at zero, so the summary adds closed growth to that of the
 * open run.
 */
#include "observation/box_track.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "observation/flat_json_scanner.h"

namespace kel::driver::measure {

// Position ties a key to its BoxCounter value and to its flag in kBoxCounterRisesRecorded, so all
// three must change together.
const std::array<const char*, kBoxCounterCount> kBoxCounterKeys = {
    "alsa_xruns",       "read_errors",        "playback_xruns",   "playback_drift_flushes",
    "playback_drift_skips", "playback_drift_inserts", "playback_concealed", "packets_sent",
    "packets_lost",     "packets_received",   "rejected_return_datagrams", "device_reconnects",
    "link_flaps",       "hw_crc_errors",      "hw_missed_errors"};

// The three false entries are packets_sent, packets_received and hw_missed_errors.
const std::array<bool, kBoxCounterCount> kBoxCounterRisesRecorded = {
    true, true, true, true, true, true, true, false, true, false, true, true, true, true, false};

namespace {

// The value as strtoull reads it (leading blanks, digits up to the first other byte); 0 when no
// number starts it, it is out of range, or it is negative.
uint64_t read_u64(const std::string& raw) {
  const char* begin = raw.c_str();
  while (*begin == ' ' || *begin == '\t' || *begin == '\n' || *begin == '\r' || *begin == '\f' || *begin == '\v')
    ++begin;
  // strtoull accepts a minus sign and wraps the result, so "-1" would become the largest 64-bit
  // value; it skips blanks itself, hence the loop above to find the sign.
  if (*begin == '-') return 0;
  char* end = nullptr;
  const int saved = errno;
  // ERANGE can be told from an older error only when errno is cleared first; the caller's value is
  // put back afterwards.
  errno = 0;
  const unsigned long long v = std::strtoull(begin, &end, 10);
  const bool ok = end != begin && errno != ERANGE;
  errno = saved;
  return ok ? static_cast<uint64_t>(v) : 0;
}

// Reads a leading number and ignores what follows it; no number or an out-of-range one gives 0.
double read_double(const std::string& raw) {
  if (raw.empty()) return 0;
  char* end = nullptr;
  const int saved = errno;
  errno = 0;
  const double v = std::strtod(raw.c_str(), &end);
  const bool ok = end != raw.c_str() && errno != ERANGE;
  errno = saved;
  return ok ? v : 0;
}

// A fall counts as no growth, where plain unsigned subtraction would wrap to a huge number.
uint64_t growth(uint64_t first, uint64_t last) { return last > first ? last - first : 0; }

}  // namespace

std::string telemetry_field(std::string_view text, std::string_view key) { return json_scan_raw(text, key); }

BoxSample parse_box_sample(std::string_view reply, double http_rtt_ms) {
  BoxSample s;
  s.ok = reply.find("\"ok\"") != std::string_view::npos;
  s.http_rtt_ms = http_rtt_ms;
  for (size_t i = 0; i < kBoxCounterCount; ++i) s.counters[i] = read_u64(telemetry_field(reply, kBoxCounterKeys[i]));
  s.capture_fps = read_u64(telemetry_field(reply, "capture_fps"));
  s.sample_rate = read_u64(telemetry_field(reply, "sample_rate"));
  s.alsa_channels_in = read_u64(telemetry_field(reply, "alsa_channels_in"));
  s.alsa_channels_out = read_u64(telemetry_field(reply, "alsa_channels_out"));
  s.cpu_load = read_double(telemetry_field(reply, "cpu_load"));
  s.cpu_temp_c = read_double(telemetry_field(reply, "cpu_temp_c"));
  s.latency_mode = telemetry_field(reply, "latency_mode");
  s.build_stamp = telemetry_field(reply, "build_stamp");
  s.audio_device = telemetry_field(reply, "audio_device");
  s.audio_card_name = telemetry_field(reply, "audio_card_name");
  s.return_owner_ip = telemetry_field(reply, "return_owner_ip");
  return s;
}

void record_counter_rise(BoxTrack& track, const char* key, uint64_t before, uint64_t now, double t_s) {
  // Once the list is full, later rises are dropped and the earliest ones stay.
  if (now > before && track.rises.size() < kMaxCounterRises) track.rises.push_back({t_s, key, now - before});
}

void track_box_sample(BoxTrack& track, const BoxSample& sample, double t_s) {
  // A failed poll leaves last untouched, so the next good sample is compared with the last good
  // one.
  if (!sample.ok) {
    ++track.failed;
    return;
  }
  if (track.samples == 0) {
    track.first = sample;
    // Counts reached before the first sample are the baseline and stay out of the growth.
    track.run_start = sample.counters;
    track.capture_fps_min = track.capture_fps_max = sample.capture_fps;
  } else {
    for (size_t i = 0; i < kBoxCounterCount; ++i)
      if (kBoxCounterRisesRecorded[i])
        record_counter_rise(track, kBoxCounterKeys[i], track.last.counters[i], sample.counters[i], t_s);
    if (sample.counters[kPacketsSent] < track.last.counters[kPacketsSent]) {
      // The box restarted its counters: close the run so far; the new run counts from zero.
      track.counters_reset = true;
      ++track.resets;
      for (size_t i = 0; i < kBoxCounterCount; ++i) {
        // With a run start of 100, a last value of 150 and a new sample of 20, 50 is closed here.
        // If the counter then ends at 30, the summary gives 50 + 30 = 80.
        const uint64_t g = growth(track.run_start[i], track.last.counters[i]);
        // An unsigned sum smaller than one of its parts has wrapped, so the total is held at the
        // maximum.
        track.closed_growth[i] = track.closed_growth[i] + g < g ? UINT64_MAX : track.closed_growth[i] + g;
      }
      track.run_start = BoxCounters{};
    }
    // Zero also stands for a missing or unreadable rate, so it does not lower the minimum, and a
    // zero minimum from the first sample gives way to the first real reading.
    if (sample.capture_fps != 0) {
      if (track.capture_fps_min == 0 || track.capture_fps_min > sample.capture_fps)
        track.capture_fps_min = sample.capture_fps;
      if (sample.capture_fps > track.capture_fps_max) track.capture_fps_max = sample.capture_fps;
    }
  }
  ++track.samples;
  track.rtt_ms.push_back(sample.http_rtt_ms);
  track.cpu_load_max = std::max(track.cpu_load_max, sample.cpu_load);
  track.cpu_temp_max_c = std::max(track.cpu_temp_max_c, sample.cpu_temp_c);
  // Comes last because the rise and reset checks above need the previous sample.
  track.last = sample;
}

BoxSummary summarize_box_track(const BoxTrack& track) {
  BoxSummary s;
  s.ref = track.ref;
  s.samples = track.samples;
  s.failed = track.failed;
  s.resets = track.resets;
  s.last = track.last;
  s.capture_fps_min = track.capture_fps_min;
  s.capture_fps_max = track.capture_fps_max;
  s.cpu_load_max = track.cpu_load_max;
  s.cpu_temp_max_c = track.cpu_temp_max_c;
  s.rises = track.rises;
  // Without a good sample the deltas stay zero.
  if (track.samples > 0) {
    for (size_t i = 0; i < kBoxCounterCount; ++i) {
      const uint64_t g = growth(track.run_start[i], track.last.counters[i]);
      s.delta[i] = track.closed_growth[i] + g < g ? UINT64_MAX : track.closed_growth[i] + g;
    }
  }
  if (!track.rtt_ms.empty()) {
    const size_t n = track.rtt_ms.size();
    double total = 0;
    for (const double v : track.rtt_ms) total += v;
    // Sorting a copy leaves the track's times in poll order.
    std::vector<double> sorted = track.rtt_ms;
    std::sort(sorted.begin(), sorted.end());
    s.http_rtt_ms.min = sorted.front();
    s.http_rtt_ms.max = sorted.back();
    s.http_rtt_ms.avg = total / static_cast<double>(n);
    // Rounds 99% of the top index to the nearest one: 100 times give 98.51, so index 98, the
    // second largest; 10 times give 9.41, so index 9, the largest.
    const size_t index = std::min(n - 1, static_cast<size_t>(static_cast<double>(n - 1) * 0.99 + 0.5));
    s.http_rtt_ms.p99 = sorted[index];
  }
  return s;
}

}  // namespace kel::driver::measure
