/*
 * Carries the IO half of the plug-in: starting and stopping clients, zero timestamps and the audio
 * itself. Each entry point that needs the driver resolves it first, then tries the object ID as a
 * stagebox and falls back to the main device; an ID that fits neither gives an unknown-property
 * error. Stagebox audio goes through the StageboxDevice, main device audio through the network
 * bridge, which StartIO creates and starts. Audio calls report through atomic counters and the
 * trace ring, while start and stop write to the log directly.
 */
#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/bridge/bridge_config.h"
#include "driver/bridge/hot_channels_log.h"
#include "driver/bridge/network_bridge.h"
#include "driver/core/driver_log.h"
#include "driver/core/fill_zero_timestamp.h"
#include "driver/plugin/activity_map.h"
#include "driver/plugin/driver_entry_points.h"
#include "driver/plugin/io_counters.h"
#include "driver/plugin/io_trace_ring.h"
#include "driver/plugin/object_tree.h"
#include "driver/plugin/kelvane_driver.h"
#include "driver/plugin/plugin_log.h"
#include "driver/plugin/soft_clip.h"
#include "platform/host_time.h"
#include "platform/system_log.h"

namespace kel::driver {
namespace {

using kel::platform::system_log;


// The stagebox device whose device object (not a stream or control) this ID is, with its slot.
StageboxDevice* stagebox_device_object(KelvaneDriver& drv, AudioObjectID id, size_t* slot) {
  // Streams and controls of a stagebox give null here, and slot is written only on success.
  const DecodedObject d = decode_object(id, drv.registry());
  if (d.kind != ObjectKind::kStageboxDevice) return nullptr;
  *slot = d.slot;
  return d.stagebox;
}

// The stagebox device owning any of the five IDs of its block, with its slot.
StageboxDevice* stagebox_block_owner(KelvaneDriver& drv, AudioObjectID id, size_t* slot) {
  // Wider than stagebox_device_object, so audio calls also reach the device through one of its
  // stream or control IDs.
  const DecodedObject d = decode_object(id, drv.registry());
  if (!d.stagebox || d.kind == ObjectKind::kNone) return nullptr;
  *slot = d.slot;
  return d.stagebox;
}

// The main device answers only for its own objects: the device and its two streams.
bool is_main_device_object(AudioObjectID id) {
  return id == kMainDeviceId || id == kMainInputStreamId || id == kMainOutputStreamId;
}

// Bit 0 of an AudioTimeStamp's flags: the sample time is valid.
constexpr UInt32 kSampleTimeValidFlag = 1u << 0;

// Thinned-out trace cadence: the first `first` calls and every 10,000th.
bool trace_due(uint64_t n, uint64_t first) { return n < first || n % 10000 == 0; }

// The sample time of a cycle time stamp, or -1 when none is given.
double sample_time_of(const AudioServerPlugInIOCycleInfo* cycle, bool output) {
  // The -1 covers both a missing cycle and a stamp whose sample time is not flagged valid.
  if (!cycle) return -1.0;
  const AudioTimeStamp& stamp = output ? cycle->mOutputTime : cycle->mInputTime;
  return (stamp.mFlags & kSampleTimeValidFlag) ? stamp.mSampleTime : -1.0;
}

// Host ticks as nanoseconds with a device's timebase (ticks are ns when the denominator is 0).
uint64_t ticks_to_ns(uint64_t ticks, const platform::HostTimebase& timebase) {
  if (timebase.denom == 0) return ticks;
  // The product is formed in 128 bits because ticks times numer can pass 64 bits before the
  // division: with 125/3, 24000 ticks become 1,000,000 ns.
  return uint64_t((unsigned __int128)ticks * timebase.numer / timebase.denom);
}

float peak_of(const float* samples, size_t count) {
  float peak = 0.0f;
  if (!samples) return peak;
  for (size_t i = 0; i < count; ++i) {
    // A NaN sample never becomes the peak, since its comparison is false.
    const float a = std::fabs(samples[i]);
    if (a > peak) peak = a;
  }
  return peak;
}

// The duration and first-signal bookkeeping after one stagebox operation.
void finish_stagebox_operation(uint64_t t0, const platform::HostTimebase& timebase, LatencyHistogramStore& durations,
                               std::atomic<uint64_t>& counter, FirstSignalRecord& record, const float* buffer,
                               uint32_t frames, uint32_t channels) {
  // The end time is taken before the peak scan, so the scan does not count towards the duration.
  const uint64_t t1 = platform::host_ticks();
  // Skips a zero duration, and an end before the start that would wrap to a huge unsigned value.
  if (t1 > t0) durations.add(ticks_to_ns(t1 - t0, timebase));
  // The counter is shared by all stageboxes and fetch_add returns the old value, so calls 0 to 9,
  // 10000, 20000 and so on are recorded, each in the record of whichever device made it.
  const uint64_t c = counter.fetch_add(1);
  if (!trace_due(c, 10)) return;
  record.write(c, frames, peak_of(buffer, size_t(frames) * channels));
}

void do_stagebox_operation(StageboxDevice& d, UInt32 operation, UInt32 frames,
                           const AudioServerPlugInIOCycleInfo* cycle, float* buffer) {
  // Taken first so that the recorded duration covers clipping as well as the transfer.
  const uint64_t t0 = platform::host_ticks();
  d.count_io_op();
  // Passes on the transport's geometry generation before the channel counts below are read.
  if (IStageboxTransport* t = d.transport()) d.notice_geometry_generation(t->geometry_generation());

  IoCounters& counters = io_counters();
  if (operation == kAudioServerPlugInIOOperationWriteMix) {
    const uint32_t channels = d.outputs();
    // Clips in place before the write, so the device gets the limited samples and the recorded
    // peak is measured after clipping.
    if (buffer) soft_clip_samples(buffer, size_t(frames) * channels);
    d.write_mix(buffer, frames, sample_time_of(cycle, true));
    finish_stagebox_operation(t0, d.timebase(), d.write_mix_durations(), counters.stagebox_write,
                              d.write_first_signal(), buffer, frames, channels);
  } else if (operation == kAudioServerPlugInIOOperationReadInput) {
    const uint32_t channels = d.inputs();
    d.read_input(buffer, frames, sample_time_of(cycle, false));
    // Runs after the read, so the peak describes the samples just delivered.
    finish_stagebox_operation(t0, d.timebase(), d.read_input_durations(), counters.stagebox_read,
                              d.read_first_signal(), buffer, frames, channels);
  }
}

void push_trace(IoTraceRecord::Kind kind, uint64_t number, uint32_t frames) {
  IoTraceRecord r;
  r.kind = kind;
  r.number = number;
  r.frames = frames;
  io_trace_ring().push(r);
}

// The hot-channel line of a buffer, through the trace ring so it stays in order with the IO lines.
void push_hot_channels(bool transmit, const float* buffer, uint32_t frames, uint32_t channels) {
  // A missing buffer or a channel count outside 1 to 256 pushes no record, leaving a gap in the
  // trace but not affecting the audio.
  if (!buffer || channels == 0 || channels > 256) return;
  IoTraceRecord r;
  r.kind = IoTraceRecord::Kind::kHotChannels;
  r.transmit = transmit;
  r.channels = channels;
  r.hot_mask = hot_channel_mask(buffer, frames, channels);
  io_trace_ring().push(r);
}

void do_main_operation(KelvaneDriver& drv, UInt32 operation, UInt32 frames, float* buffer) {
  KelvaneDevice& main = drv.main_device();
  main.count_io_cycle();
  IoCounters& counters = io_counters();
  NetworkBridge* bridge = drv.bridge();
  // Read once, so the whole call takes one branch even if the bridge stops meanwhile.
  const bool bridge_running = bridge && bridge->running();
  if (operation == kAudioServerPlugInIOOperationWriteMix) {
    const uint64_t c = counters.main_write.fetch_add(1);
    const bool due = trace_due(c, 5);
    // The smaller count is also the interleaving stride used below; with 64 output channels of
    // which 32 are active, each frame is 32 floats long.
    const uint32_t channels = std::min(main.output_channels(), main.active_output_channels());
    // Limits the samples in place before they reach the bridge, the activity marks and the traced
    // peaks.
    if (buffer && size_t(frames) * channels > 0) soft_clip_samples(buffer, size_t(frames) * channels);
    if (bridge_running) {
      if (due) push_hot_channels(true, buffer, frames, channels);
      bridge->push_audio(buffer, frames, channels);
      // Runs on every call and not just on traced ones, because the map counts calls to know when
      // to publish.
      note_output_activity(activity_map(), *bridge, buffer, frames, channels);
      if (due) {
        IoTraceRecord r;
        r.kind = IoTraceRecord::Kind::kWriteMixOk;
        r.number = c;
        r.frames = frames;
        r.channels = channels;
        // Peaks are kept for at most the first 8 channels, and a null buffer leaves them as the
        // record starts out.
        for (uint32_t ch = 0; buffer && ch < std::min<uint32_t>(channels, 8); ++ch) {
          float peak = 0.0f;
          for (uint32_t f = 0; f < frames; ++f) peak = std::max(peak, std::fabs(buffer[size_t(f) * channels + ch]));
          r.peaks[ch] = peak;
        }
        io_trace_ring().push(r);
      }
    } else if (due) {
      // Without a running bridge the samples go nowhere; the call is still counted and traced so
      // the loss can be seen.
      push_trace(IoTraceRecord::Kind::kWriteMixDiscarded, c, frames);
    }
  } else if (operation == kAudioServerPlugInIOOperationReadInput) {
    const uint64_t c = counters.main_read.fetch_add(1);
    const bool due = trace_due(c, 5);
    const uint32_t channels = std::min(main.input_channels(), main.active_input_channels());
    if (bridge_running) {
      if (bridge->pull_audio(buffer, frames, channels)) {
        if (due) {
          push_trace(IoTraceRecord::Kind::kReadInputOk, c, frames);
          push_hot_channels(false, buffer, frames, channels);
        }
      } else {
        // A failed pull is turned into silence, so the client does not hear whatever the buffer
        // held before.
        if (buffer) std::memset(buffer, 0, size_t(frames) * channels * sizeof(float));
        if (due) push_trace(IoTraceRecord::Kind::kReadInputPullFailed, c, frames);
      }
    } else {
      // ReadInput must fill the buffer even with no bridge to read from, so the client gets zeros.
      if (buffer) std::memset(buffer, 0, size_t(frames) * channels * sizeof(float));
      if (due) push_trace(IoTraceRecord::Kind::kReadInputSilence, c, frames);
    }
  }
}

OSStatus start_main_io(KelvaneDriver& drv, UInt32 client_id) {
  system_log(drv.os_log(), "KelvaneAudio: StartIO (client=%u)", client_id);
  NetworkBridge* bridge = drv.bridge();
  // The bridge is created by the first StartIO and kept after a stop, so later starts reuse it
  // with its callbacks already set.
  if (!bridge) {
    bridge = new NetworkBridge(drv.log());
    drv.replace_bridge(bridge);
    drv.setup_bridge_callbacks(*bridge);
  }
  // Comes before the client is registered, so a bridge that cannot start leaves no client marked
  // as running.
  if (!bridge->running() && !drv.start_main_bridge(*bridge)) return kAudioHardwareNotRunningError;
  const bool running = bridge->running();
  KelvaneDevice& main = drv.main_device();
  log().logf("StartIO: client=%u sr=%.0f buf=%u bridge=%s", client_id, double(main.rate()), main.buffer_frames(),
             running ? "RUNNING" : "DOWN");
  bridge->set_client_io_running(client_id, true);
  // Opens the active counts up to the full channel counts; do_main_operation works with the
  // smaller of the two.
  main.set_active_input_channels(main.input_channels());
  main.set_active_output_channels(main.output_channels());
  const OSStatus status = main.start_io();
  if (status != kAudioHardwareNoError) {
    log().logf("StartIO: FAILED err=%d", int(status));
    return status;
  }
  return kAudioHardwareNoError;
}

void stop_main_io(KelvaneDriver& drv, UInt32 client_id) {
  KelvaneDevice& main = drv.main_device();
  system_log(drv.os_log(), "KelvaneAudio: StopIO (client=%u)", client_id);
  log().logf("StopIO: client=%u cycles=%llu", client_id, static_cast<unsigned long long>(main.io_cycles()));
  if (NetworkBridge* bridge = drv.bridge()) {
    // This client is cleared before the others are checked, otherwise it would keep the bridge
    // alive itself. With clients 1 and 2 running, stopping 1 leaves the bridge up and stopping 2
    // stops it.
    bridge->set_client_io_running(client_id, false);
    if (!bridge->any_client_io_running() && bridge->running()) {
      log().logf("All clients stopped, stopping bridge");
      bridge->stop();
    }
  }
  main.set_io_running(false);
  log().logf("stop_io");
}

}  // namespace

OSStatus plugin_start_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  size_t slot = 0;
  StageboxDevice* d = stagebox_device_object(*drv, device, &slot);
  // A stagebox's stream or control ID ends here too and gets the unknown-property error, since
  // only the device object can be started.
  if (!d) return is_main_device_object(device) ? start_main_io(*drv, client_id) : kAudioHardwareUnknownPropertyError;
  system_log(drv->os_log(), "KelvaneAudio Stagebox#%zu: StartIO (client=%u)", slot, client_id);
  log().logf("Stagebox#%zu StartIO: client=%u sr=%.0f buf=%u", slot, client_id, double(d->rate()),
             d->buffer_frames());
  return d->start_client(client_id);
}

OSStatus plugin_stop_io(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client_id) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  size_t slot = 0;
  StageboxDevice* d = stagebox_device_object(*drv, device, &slot);
  // Mirrors plugin_start_io: the ID is matched the same way, so a client is stopped on the device
  // it was started on.
  if (!d) {
    if (!is_main_device_object(device)) return kAudioHardwareUnknownPropertyError;
    stop_main_io(*drv, client_id);
    return kAudioHardwareNoError;
  }
  system_log(drv->os_log(), "KelvaneAudio Stagebox#%zu: StopIO (client=%u)", slot, client_id);
  log().logf("Stagebox#%zu StopIO: client=%u", slot, client_id);
  d->stop_client(client_id);
  return kAudioHardwareNoError;
}

OSStatus plugin_get_zero_timestamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32,
                                   Float64* out_sample_time, UInt64* out_host_time, UInt64* out_seed) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  size_t slot = 0;
  StageboxDevice* d = stagebox_device_object(*drv, device, &slot);
  if (!d) {
    if (!is_main_device_object(device)) return kAudioHardwareUnknownPropertyError;
    return drv->main_device().get_zero_timestamp(out_sample_time, out_host_time, out_seed);
  }
  // The time stamp is filled before the correction below, so a step and its new seed first show in
  // the next call.
  const OSStatus status = fill_zero_timestamp(d->clock(), 0.0, out_sample_time, out_host_time, out_seed);
  IStageboxTransport* t = d->transport();
  // The clock is corrected only while IO runs and a transport exists; otherwise it keeps its last
  // frame duration.
  if (d->io_running() && t) {
    const double correction_ppb = t->clock_correction_ppb();
    const bool valid = t->clock_correction_valid();
    const uint16_t result = d->clock().discipline(valid, correction_ppb, ZeroTimestampClock::kStepThresholdPpm);
    // A correction 80 ppm away from the current rate exceeds the 50 ppm threshold and counts as a
    // jump, while one 20 ppm away changes the rate without one.
    if (result & ZeroTimestampClock::kStepped) d->count_timeline_jump();
  }
  return status;
}

OSStatus plugin_will_do_io_operation(AudioServerPlugInDriverRef, AudioObjectID device, UInt32 client_id,
                                     UInt32 operation, Boolean* out_will_do, Boolean* out_will_do_in_place) {
  // These are the two operations plugin_do_io_operation acts on, so the lists have to change
  // together. Neither driver nor device is checked, and the answer is the same for all of them.
  const Boolean will = (operation == kAudioServerPlugInIOOperationReadInput ||
                        operation == kAudioServerPlugInIOOperationWriteMix)
                           ? 1
                           : 0;
  if (out_will_do) *out_will_do = will;
  if (out_will_do_in_place) *out_will_do_in_place = will;
  log().logf("WillDoIO: dev=%u client=%u op=0x%x willDo=%d inPlace=%d", device, client_id, operation, int(will),
             int(will));
  return kAudioHardwareNoError;
}

OSStatus plugin_begin_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                   const AudioServerPlugInIOCycleInfo*) {
  // Nothing needs preparing, because each operation is done entirely within
  // plugin_do_io_operation.
  return kAudioHardwareNoError;
}

OSStatus plugin_do_io_operation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                                UInt32 client_id, UInt32 operation, UInt32 frames,
                                const AudioServerPlugInIOCycleInfo* cycle, void* main_buffer, void* secondary_buffer) {
  KelvaneDriver* drv = KelvaneDriver::from(driver);
  if (!drv) return kAudioHardwareBadObjectError;
  // Counted before the device is looked up, so calls with an unknown ID are included in the number
  // and the trace.
  const uint64_t n = io_counters().do_io.fetch_add(1);
  if (trace_due(n, 10)) {
    IoTraceRecord r;
    r.kind = IoTraceRecord::Kind::kDoIo;
    r.number = n;
    r.device = device;
    r.stream = stream;
    r.client = client_id;
    r.operation = operation;
    r.frames = frames;
    r.main_buffer = main_buffer;
    r.secondary_buffer = secondary_buffer;
    io_trace_ring().push(r);
  }
  float* buffer = static_cast<float*>(main_buffer);
  size_t slot = 0;
  if (StageboxDevice* d = stagebox_block_owner(*drv, device, &slot)) {
    // An operation other than ReadInput or WriteMix moves no audio here but still counts as an IO
    // operation of the device and returns success.
    do_stagebox_operation(*d, operation, frames, cycle, buffer);
    return kAudioHardwareNoError;
  }
  if (!is_main_device_object(device)) return kAudioHardwareUnknownPropertyError;
  do_main_operation(*drv, operation, frames, buffer);
  return kAudioHardwareNoError;
}

OSStatus plugin_end_io_operation(AudioServerPlugInDriverRef, AudioObjectID, UInt32, UInt32, UInt32,
                                 const AudioServerPlugInIOCycleInfo*) {
  return kAudioHardwareNoError;
}

}  // namespace kel::driver
