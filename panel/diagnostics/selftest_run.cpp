/*
 * Runs the self-test's stages in order on the calling thread and joins their results in one
 * report. The preflight supplies targets, box records and a telemetry snapshot; the burst and
 * loopback loops then walk the same targets, matching earlier results by index. Active audio seen
 * by the preflight skips all the later stages, while a box reporting it during those loops skips
 * only the host stage. Cancelling ends the loops early, but the verdict is still formed and the
 * report returned.
 */
#include "panel/diagnostics/selftest_run.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "common/telemetry/telemetry_shm_path.h"
#include "common/test_signal/prbs_generator.h"
#include "common/test_signal/prbs_verifier.h"
#include "panel/diagnostics/host_audio_probe.h"
#include "panel/diagnostics/network_burst_probe.h"
#include "panel/diagnostics/prbs_loopback_probe.h"
#include "panel/diagnostics/selftest_preflight.h"
#include "panel/diagnostics/selftest_telemetry.h"
#include "observation/selftest_verdict.h"
#include "observation/telemetry_snapshot_reader.h"

namespace kel::driver::selftest {
namespace {

constexpr uint32_t kBaseSeed = 0x12345678u;

int64_t system_ms() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1000;
}

// Two channels of the test signal through two verifiers on this thread.
void check_local_prbs_chain(const SelfTestConfig& config, uint32_t frames, PrbsBitExactReport& prbs) {
  std::vector<float> interleaved(size_t(frames) * 2);
  PrbsGenerator ch0(kBaseSeed, 48000), ch1(0x0C032FC1u, 48000);
  // Both generators write into one interleaved buffer with a step of 2; the second starts one
  // float in, so the channels alternate.
  ch0.generate(interleaved.data(), frames, 2);
  ch1.generate(interleaved.data() + 1, frames, 2);
  if (config.prbs_frame_observer) config.prbs_frame_observer(interleaved.data(), frames, 2);
  auto v0 = std::make_unique<PrbsVerifier>(false);
  auto v1 = std::make_unique<PrbsVerifier>(false);
  v0->start(0, kBaseSeed, 48000);
  // This seed differs from the one given to ch1 only in bit 31, which the generator's 31-bit
  // masking drops: 0x8C032FC1 becomes 0x0C032FC1.
  v1->start(1, 0x8C032FC1u, 48000);
  // Each verifier gets the whole interleaved buffer. The order is start, capture, drain, and only
  // then are the results read.
  for (PrbsVerifier* v : {v0.get(), v1.get()}) v->capture(interleaved.data(), frames, 2);
  v0->drain();
  v1->drain();
  prbs.local_ch0_locked = v0->locked();
  prbs.local_ch1_locked = v1->locked();
  prbs.local_compared = v0->compared() + v1->compared();
  prbs.local_errors = v0->errors() + v1->errors();
  prbs.local_slip = v0->total_slip() + v1->total_slip();
  // Both channels must lock; zero errors alone would also be the result of a check that compared
  // nothing.
  if (!prbs.local_ch0_locked || !prbs.local_ch1_locked || prbs.local_errors != 0 || prbs.local_slip != 0)
    prbs.ok = false;
}

// The samples come from the hook if one is set, else from the audio device, else from the timer.
// The timer steps in when the environment variable starts with '1' or when the device probe fails,
// and probe_mode then keeps the value it had.
void host_stage(const SelfTestConfig& config, const std::optional<TelemetrySnapshot>& snapshot,
                HostAudioProbeReport& host, const CancelCallback& cancelled) {
  // Zero settings are replaced before the probes and statistics use them.
  host.period_us = config.period_us == 0 ? 1333 : config.period_us;
  host.budget_us = config.budget_us > 0 ? config.budget_us : 2500.0;
  std::vector<double> samples;
  bool probe_ran = false;
  if (config.host_audio_samples) {
    samples = config.host_audio_samples();
    host.probe_mode = "injected_seam";
  } else {
    const char* disable = std::getenv("KEL_SELFTEST_DISABLE_HAL_PROBE");
    bool use_timer = disable && disable[0] == '1';
    if (!use_timer) {
      probe_ran = true;
      if (run_host_audio_probe(samples, host.period_us, host.hal_device_found, host.hal_device_name,
                               host.rates_tested_hz, cancelled, default_host_audio_access()))
        host.probe_mode = "coreaudio_hal_ioproc";
      else
        use_timer = true;
    }
    if (use_timer) samples = run_timer_fallback(config.iterations, host.period_us, cancelled);
  }
  fill_host_statistics(host, samples);

  // These figures date from the preflight; the loop below overwrites them when a live page can be
  // read.
  if (snapshot) {
    host.shm_callback_overruns = snapshot->host_skips_in;
    host.shm_max_callback_us = double(snapshot->callback_gap_max_ns) / 1000.0;
  }
  // With a snapshot hook the live page is not read, so it can't replace the hook's figures.
  if (probe_ran && !config.telemetry_snapshot) {
    // Let the device's session end, so the driver's own figures describe a finished run.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // Reads the page about every 15 ms for at most 500 ms and keeps the last figures read. It
    // stops early once IO is inactive, the page can't be read or the run is cancelled.
    while (std::chrono::steady_clock::now() < until) {
      TelemetrySnapshot page{};
      if (!read_telemetry_snapshot(telemetry_shm_path(), page)) break;
      host.shm_callback_overruns = page.host_skips_in;
      host.shm_max_callback_us = double(page.callback_gap_max_ns) / 1000.0;
      if (page.io_active == 0 || (cancelled && cancelled())) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
  }
  host.ok = host.stalls_over_budget == 0;
}

}  // namespace

uint32_t burst_pace_us(uint32_t sample_rate) {
  // A rate of 0, as passed when there is no snapshot, becomes 48000, which also rules out a
  // division by zero.
  const uint32_t rate = sample_rate >= 44100 ? sample_rate : 48000;
  // The division drops the fraction: 48000 gives 333 and 96000 gives 166. At 128000 it gives
  // exactly 125, so the fixed value above that continues without a jump.
  return rate < 128001 ? 16000000 / rate : 125;
}

SelfTestReport run_selftest(const SelfTestConfig& config, const ProgressCallback& progress,
                            const CancelCallback& cancel) {
  const auto started = std::chrono::steady_clock::now();
  SelfTestReport report;
  auto report_progress = [&](const char* stage, int percent) {
    if (progress) progress(stage, percent);
  };
  auto cancelled = [&] { return cancel && cancel(); };
  // Wraps a lambda that refers to this call's cancel, so it is never empty but must not outlive
  // the call.
  const CancelCallback cancelled_fn = cancelled;

  report_progress("preflight", 10);
  const PreflightOutcome pre = run_preflight(config, report, cancelled_fn, system_ms());
  HostAudioProbeReport& host = report.host_audio_probe;
  NetworkBurstReport& burst = report.network_burst_probe;
  PrbsBitExactReport& prbs = report.prbs_bit_exact;
  // A cancelled preflight can leave fewer records than targets, hence the index checks in both
  // loops.
  const std::vector<PreflightBoxResult>& records = report.preflight.boxes;

  if (report.preflight.aborted_audio_active) {
    host.ok = false;
    host.probe_mode = "aborted_audio_active";
    burst.ok = false;
    prbs.ok = false;
  } else {
    bool audio_abort = false;
    report_progress("network_burst_probe", 35);
    const uint32_t pace = burst_pace_us(pre.snapshot ? pre.snapshot->sample_rate : 0);
    for (size_t i = 0; i < pre.targets.size(); ++i) {
      if (cancelled()) break;
      const BoxTarget& target = pre.targets[i];
      NetworkBurstResult result;
      // A burst hook is asked even for a box the preflight found offline.
      if (config.network_burst) {
        result = config.network_burst(target);
      } else if (i < records.size() && !records[i].online) {
        result.ip = target.ip;
        result.node = target.name;
        result.ok = false;
        result.skipped = target.no_local_address ? "no_local_address" : "box_offline";
      } else {
        result = run_network_burst_probe(target, config.burst_packets ? config.burst_packets : 64,
                                         config.burst_payload_bytes ? config.burst_payload_bytes : 1184,
                                         config.box_post, pace);
      }
      if (result.skipped == "audio_active") audio_abort = true;
      // An offline box doesn't fail this stage, as the preflight has already failed for it; one
      // without a local address does.
      if (!result.ok && result.skipped != "box_offline") burst.ok = false;
      // One result is added for each target visited, which lets the loopback loop look up
      // burst.boxes[i] for target i.
      burst.boxes.push_back(std::move(result));
    }

    report_progress("prbs_bit_exact", 65);
    const uint32_t frames = config.prbs_frames ? config.prbs_frames : 4096;
    // The local check runs even without boxes, with the frame count and base seed that the
    // loopback uses too.
    check_local_prbs_chain(config, frames, prbs);
    for (size_t i = 0; i < pre.targets.size(); ++i) {
      if (cancelled()) break;
      const BoxTarget& target = pre.targets[i];
      PrbsLoopbackResult result;
      if (i < records.size() && !records[i].online) {
        result.ip = target.ip;
        result.node = target.name;
        result.skipped = "box_offline";
      } else if (i < burst.boxes.size() && burst.boxes[i].skipped == "audio_active") {
        result.ip = target.ip;
        result.node = target.name;
        result.ok = false;
        result.skipped = "audio_active";
        prbs.ok = false;
      } else {
        result = run_prbs_loopback_probe(target, frames, 2, kBaseSeed, config.prbs_frame_observer, config.box_post);
        if (result.skipped == "audio_active") audio_abort = true;
        if (!result.ok) prbs.ok = false;
      }
      prbs.boxes.push_back(std::move(result));
    }

    // The host audio probe is not started once a box has reported active audio.
    if (audio_abort) {
      host.ok = false;
      host.probe_mode = "aborted_audio_active";
    } else {
      report_progress("host_audio_probe", 85);
      host_stage(config, pre.snapshot, host, cancelled_fn);
    }
  }

  report.duration_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  // The verdict comes last because it weighs the results of all the stages.
  report.verdict = classify_selftest(report, host, burst, prbs);
  report_progress("done", 100);
  return report;
}

}  // namespace kel::driver::selftest
