// A stagebox device's telemetry publication: the snapshot of its own, its transport's and its
// playout's state, written to the telemetry page with the sequence protocol.
#include <unistd.h>

#include <atomic>
#include <string>

#include "common/concurrency/atomic_max.h"
#include "common/telemetry/driver_shm_channel.h"
#include "common/telemetry/telemetry_snapshot.h"
#include "common/build/build_stamp.h"
#include "driver/core/driver_log.h"
#include "driver/stagebox/stagebox_device.h"

#include "driver/stagebox/telemetry_device_name.h"
#include "driver/stagebox/transport_telemetry.h"
#include "platform/host_time.h"

namespace kel::driver {
void StageboxDevice::fill_telemetry(TelemetrySnapshot& s, bool io_active) const {
  s = TelemetrySnapshot::blank();
  s.mono_ns = steady_ns_();
  s.wall_ms = uint64_t(platform::wall_ns() / 1'000'000);
  s.writer_pid = uint32_t(::getpid());
  s.io_active = io_active ? 1 : 0;
  s.session_epoch = io_epoch();
  s.sample_rate = rate();
  s.buffer_frames = buffer_frames();
  s.in_channels = inputs();
  s.out_channels = outputs();
  s.io_cycles = io_ops();
  s.callback_gap_max_ns = max_callback_gap_ns_.load(std::memory_order_relaxed);
  s.rx_gap_max_ns = max_rx_gap_ns_.load(std::memory_order_relaxed);
  s.tx_gap_max_ns = max_tx_gap_ns_.load(std::memory_order_relaxed);
  s.tx_call_max_ns = max_tx_call_ns_.load(std::memory_order_relaxed);
  s.host_skips_in = input_cycles_.gap_events();
  s.host_skipped_frames_in = input_cycles_.skipped_frames();
  TelemetrySnapshot::set_text(s.platform, "macos-hal");
  TelemetrySnapshot::set_text(s.build_stamp, kBuildStamp);
  TelemetrySnapshot::set_text(s.log_path, log_->path());
  {
    std::lock_guard<std::mutex> l(identity_lock_);
    fill_telemetry_device_name(device_name_, s);
  }
  if (const IStageboxTransport* t = transport_.get()) fill_transport_telemetry(*t, diagnostics_, s);
}

void StageboxDevice::publish_telemetry(bool io_active, uint64_t rx_gap_ns, uint64_t tx_gap_ns, uint64_t tx_call_ns,
                                       uint64_t callback_gap_ns) {
  kel::atomic_max(max_rx_gap_ns_, rx_gap_ns);
  kel::atomic_max(max_tx_gap_ns_, tx_gap_ns);
  kel::atomic_max(max_tx_call_ns_, tx_call_ns);
  kel::atomic_max(max_callback_gap_ns_, callback_gap_ns);

  TelemetrySnapshot snapshot;
  fill_telemetry(snapshot, io_active);
  log_->set_epoch_seq(snapshot.session_epoch,
                      snapshot.tx_slices_sent != 0 ? snapshot.tx_slices_sent : snapshot.io_cycles);
  telemetry_publications_.fetch_add(1, std::memory_order_relaxed);
  DriverShmChannel& channel = telemetry_ ? *telemetry_ : DriverShmChannel::writer_instance();
  // A page that cannot be written (a link or another user's file at the path) is said once, and
  // again only after a publication has gone through in between.
  std::string error;
  if (channel.publish(snapshot, &error)) {
    telemetry_failure_said_.store(false, std::memory_order_relaxed);
  } else if (!telemetry_failure_said_.exchange(true, std::memory_order_relaxed)) {
    log_->logf("Stagebox#%zu: страница телеметрии не публикуется — %s", index_, error.c_str());
  }
}

}  // namespace kel::driver
