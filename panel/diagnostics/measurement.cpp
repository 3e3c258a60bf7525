/*
 * Runs one timed measurement at a time on a worker thread and publishes its progress and result
 * through a status guarded by mutex_. start() resets the status and launches run(), which takes
 * baselines, polls the boxes until time is up or a stop is asked for, then collects the end data,
 * forms the verdict and writes the report. request_stop() sets a flag and wakes the worker from
 * its waits. A stopped run still goes through the collecting and writing steps.
 */
#include "panel/diagnostics/measurement.h"

#include "observation/box_track.h"
#include "observation/driver_log_window.h"
#include "observation/measurement_report.h"
#include "panel/diagnostics/mixer_counter_deltas.h"

namespace kel::driver::measure {

// clock_ is never null after this, which run() relies on.
Measurement::Measurement(MeasurementConfig config, std::shared_ptr<IMeasurementClock> clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : std::make_shared<SystemMeasurementClock>()) {}

Measurement::~Measurement() {
  request_stop();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out under the lock but joined without it, because the worker needs mutex_ to finish
    // its run.
    worker = std::move(worker_);
  }
  if (worker.joinable()) worker.join();
}

bool Measurement::start(int seconds, std::string* error) {
  if (seconds != 30 && seconds != 120 && seconds != 600) {
    *error = "bad_value";
    return false;
  }
  // Asked before mutex_ is taken, so a slow box list does not hold up status(). With no box_list
  // set the test is skipped and the run samples no boxes.
  if (config_.box_list && config_.box_list().empty()) {
    *error = "no_box";
    return false;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.state == kRunning) {
    *error = "busy";
    return false;
  }
  // The earlier worker has published its result and takes the lock no more.
  if (worker_.joinable()) worker_.join();
  status_ = MeasurementStatus{};
  status_.state = kRunning;
  status_.requested_s = seconds;
  // Clears a stop asked for while idle or during the previous run, which would end this one before
  // its first sample.
  stop_ = false;
  worker_ = std::thread([this, seconds] { run(seconds); });
  return true;
}

void Measurement::request_stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
}

MeasurementStatus Measurement::status() {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool Measurement::stop_requested() {
  std::lock_guard<std::mutex> lock(mutex_);
  return stop_;
}

void Measurement::run(int seconds) {
  IMeasurementClock& clock = *clock_;
  const int64_t start_ns = clock.steady_ns();
  MeasurementReportInputs report;
  report.started_epoch_s = clock.wall_s();
  report.requested_s = seconds;
  report.box_list = config_.box_list ? config_.box_list() : std::vector<BoxRef>{};
  std::vector<BoxTrack> tracks;
  for (const BoxRef& box : report.box_list) tracks.push_back(BoxTrack{box});

  const DriverLogBaseline baseline = take_driver_log_baseline(config_.driver_log_path);
  report.panel_state_start = config_.panel_state ? config_.panel_state() : std::string();
  MixerCounterDeltas mixers;
  for (const SnapshotSource& source : config_.snapshot_sources)
    if (source.fetch && (source.name == kMixerServerSnapshotName || source.name == kStageboxMixerSnapshotName))
      mixers.take_baseline(source.name, source.fetch());

  for (int32_t tick = 0;; ++tick) {
    if (stop_requested()) break;
    const double t_s = static_cast<double>(clock.steady_ns() - start_ns) / 1e9;
    for (BoxTrack& track : tracks) {
      const int64_t before = clock.steady_ns();
      const std::optional<std::string> reply =
          config_.fetch_telemetry ? config_.fetch_telemetry(track.ref.ip) : std::nullopt;
      const int64_t after = clock.steady_ns();
      // A box that gives no reply is still tracked, with a default sample; otherwise the round
      // trip goes in as milliseconds.
      const BoxSample sample =
          reply ? parse_box_sample(*reply, static_cast<double>(after - before) / 1e6) : BoxSample{};
      track_box_sample(track, sample, t_s);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      status_.samples = tick + 1;
      status_.elapsed_s = static_cast<int32_t>(t_s);
    }
    // Tested after sampling, so a run that is not stopped includes a tick at or past the requested
    // time.
    if (t_s >= seconds) break;
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted from the end of the requests: with poll_ms 1000 and 300 ms of requests, ticks come
    // about 1300 ms apart. The loop absorbs spurious wake-ups.
    const int64_t deadline = clock.steady_ns() + int64_t{config_.poll_ms} * 1'000'000;
    while (!stop_ && clock.steady_ns() < deadline) clock.wait_until(lock, wake_, deadline);
    if (stop_) break;
  }
  // Taken before settling, so actual_s leaves out the settle wait and the collecting.
  const int64_t end_ns = clock.steady_ns();

  // A stop request skips or cuts short this wait, as stop_ stays set until the next start().
  if (config_.settle_ms > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    const int64_t deadline = clock.steady_ns() + int64_t{config_.settle_ms} * 1'000'000;
    while (!stop_ && clock.steady_ns() < deadline) clock.wait_until(lock, wake_, deadline);
  }

  report.driver = build_driver_log_window(config_.driver_log_path, baseline, config_.driver_log_slice_max_bytes,
                                          &report.driver_log_slice);
  for (const SnapshotSource& source : config_.snapshot_sources) {
    report.snapshots.push_back({source.name, source.fetch ? source.fetch() : std::string()});
    mixers.take_end(source.name, report.snapshots.back().text);
  }
  for (const BoxTrack& track : tracks) report.boxes.push_back(summarize_box_track(track));
  report.actual_s = static_cast<double>(end_ns - start_ns) / 1e9;
  const int32_t rounded = static_cast<int32_t>(report.actual_s + 0.5);
  report.verdict = measurement_verdict(report.boxes, report.driver, rounded, mixers.host_mixer_gaps(),
                                       mixers.box_mixer_gaps(), mixers.detail_lines());
  std::string path;
  std::string error;
  const bool written = write_measurement_report(config_, report, &path, &error);

  // Published under one lock, so readers see state and results change together. The verdict is
  // moved only now because the report needed it; a failed write keeps it but leaves the path
  // empty.
  std::lock_guard<std::mutex> lock(mutex_);
  status_.verdict = std::move(report.verdict);
  status_.report_path = written ? path : std::string();
  status_.elapsed_s = rounded;
  status_.state = written ? kDone : kFailed;
}

}  // namespace kel::driver::measure
