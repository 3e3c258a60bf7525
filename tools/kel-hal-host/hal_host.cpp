/*
 * Plays the audio server's part for one plug-in driver: it initializes the driver, reads its
 * objects, runs IO on one device and fills a RunReport. run() calls session(), which picks the
 * device and hands over to run_io() for the client, the engine and the cleanup. While it waits,
 * the main thread keeps calling service_host(), so notifications, configuration changes and
 * clients' IO runs are handled between passes of the run loop. io_running_, io_failed_ and
 * device_gone_ carry news from there back to run_io(), and fail() keeps the first exit code.
 */
#include "tools/kel-hal-host/hal_host.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <memory>
#include <thread>

#include "platform/host_time.h"
#include "tools/kel-hal-host/json_writer.h"
#include "tools/kel-hal-host/wav_file.h"

namespace kel::halhost {
namespace {

using Clock = std::chrono::steady_clock;

// The longest the main thread sleeps while IO runs before it looks at the interrupt flag and the IO
// thread again.
constexpr int64_t kServicePollMs = 100;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string fcc(uint32_t code) { return "'" + four_cc_string(code) + "'"; }

// Channels are summed per direction, so two stereo output streams give output_channels = 4.
LayoutSummary summary_of(const IoEngineConfig& c) {
  LayoutSummary l;
  l.sample_rate = c.sample_rate;
  l.buffer_frames = c.buffer_frames;
  for (const IoStreamLayout& s : c.streams) (s.input ? l.input_channels : l.output_channels) += s.channels;
  return l;
}

// Streams are compared by position, so the same streams in another order count as a change. Safety
// offsets and the zero timestamp period are not compared; a change in those alone leaves the
// layout the same.
bool same_layout(const IoEngineConfig& a, const IoEngineConfig& b) {
  if (a.sample_rate != b.sample_rate || a.buffer_frames != b.buffer_frames || a.streams.size() != b.streams.size())
    return false;
  for (size_t i = 0; i < a.streams.size(); ++i) {
    if (a.streams[i].id != b.streams[i].id || a.streams[i].input != b.streams[i].input ||
        a.streams[i].channels != b.streams[i].channels)
      return false;
  }
  return true;
}

// A notification about something the IO layout depends on: the device's rate, buffer or stream
// configuration, or a stream's format.
bool touches_layout(const PropertyNotification& n, const IoEngineConfig& c) {
  // Which selectors count depends on the object: rate, buffer size and stream lists on the device,
  // formats on a stream in use. Scope and element are ignored, and one matching address is enough.
  bool device = n.object == c.device;
  bool stream = std::any_of(c.streams.begin(), c.streams.end(), [&](const IoStreamLayout& s) { return s.id == n.object; });
  if (!device && !stream) return false;
  for (const AudioObjectPropertyAddress& a : n.addresses) {
    const uint32_t s = a.mSelector;
    if (device && (s == kAudioDevicePropertyNominalSampleRate || s == kAudioDevicePropertyBufferFrameSize ||
                   s == kAudioDevicePropertyStreamConfiguration || s == kAudioDevicePropertyStreams))
      return true;
    if (stream && (s == kAudioStreamPropertyVirtualFormat || s == kAudioStreamPropertyPhysicalFormat)) return true;
  }
  return false;
}

}  // namespace

// inspector_ keeps a reference to reader_. progress and interrupt may be null: say() then prints
// nothing and the wait loops run to their normal end.
HalHost::HalHost(const HostOptions& options, AudioServerPlugInDriverRef driver, HostInterface& host, IIoClock& clock,
                 FILE* progress, const std::atomic<bool>* interrupt)
    : options_(options),
      driver_(driver),
      host_(host),
      clock_(clock),
      progress_(progress),
      interrupt_(interrupt),
      reader_(driver, ::getpid()),
      inspector_(reader_) {
  // Left empty when telemetry is off, which is what the telemetry methods test before doing
  // anything.
  if (options_.telemetry) telemetry_.emplace();
}

// Flushed after each line, so progress appears at once even when the stream is a pipe or a file.
void HalHost::say(const char* fmt, ...) {
  if (!progress_) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(progress_, fmt, args);
  va_end(args);
  std::fputc('\n', progress_);
  std::fflush(progress_);
}

// The sample is taken whether or not it is printed, because the report later collects all samples;
// print only decides about the progress line.
void HalHost::sample_telemetry(double t_s, bool print) {
  if (!telemetry_) return;
  if (telemetry_->sample(t_s)) {
    if (print) say("[%7.1f s] plug-in: %s", t_s, TelemetryMonitor::line(telemetry_->last().snapshot).c_str());
  } else if (print) {
    say("[%7.1f s] plug-in: no telemetry (%s)", t_s, telemetry_->last_problem().c_str());
  }
}

// Leaves the report's telemetry fields untouched when telemetry is off.
void HalHost::collect_telemetry(RunReport* r) const {
  if (!telemetry_) return;
  r->telemetry_enabled = true;
  r->telemetry_path = telemetry_->path();
  r->telemetry_problem = telemetry_->last_problem();
  r->telemetry_failed_reads = telemetry_->failed_reads();
  r->telemetry = telemetry_->samples();
}

// Waits without neglecting the plug-in: notifications and requests are still serviced. Used for
// the start delay and for lingering after IO. io_start is only the zero point of the telemetry
// times.
void HalHost::idle(double seconds, RunReport* r, Clock::time_point io_start) {
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto next_sample = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    if (interrupt_ && interrupt_->load()) {
      r->warnings.push_back("interrupted");
      return;
    }
    // Sleeps at most 20 ms so that the interrupt flag is seen soon, and at least 1 ms so that the
    // loop does not spin. With 500 ms left it waits 20; with 0.4 ms left the cast gives 0 and the
    // added 1 makes it 1.
    host_.wait(std::chrono::milliseconds(std::clamp<int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count() + 1, 1, 20)));
    service_host(r);
    if (Clock::now() >= next_sample) {
      sample_telemetry(seconds_since(io_start), !options_.quiet);
      // Advanced from the due time rather than from now, so late wake-ups do not shift the
      // one-second grid.
      next_sample += std::chrono::seconds(1);
    }
  }
}

// Every message is kept but the first code wins, so a follow-up failure does not hide the cause.
// failure_code_ is also what run_io() tests before it starts IO.
void HalHost::fail(RunReport* r, int code, const std::string& message) {
  r->errors.push_back(message);
  if (failure_code_ == kExitOk) failure_code_ = code;
}

int HalHost::run(RunReport* report) {
  // Listing takes precedence over lockstep; without either the run is paced by the clock.
  report->mode = options_.list ? "list" : options_.lockstep_cycles ? "lockstep" : "paced";
  const int code = session(report);
  report->exit_code = code;
  return code;
}

// A file takes precedence over a tone; with neither, output_ stays as constructed. session() calls
// this before Initialize, so an unreadable file ends the run before the driver is touched.
bool HalHost::load_output(RunReport* r) {
  if (!options_.play_path.empty()) {
    auto audio = std::make_shared<WavAudio>();
    std::string error;
    if (!WavFile::read(options_.play_path, audio.get(), &error)) {
      fail(r, kExitUsage, "cannot play " + error);
      return false;
    }
    if (audio->non_finite_samples)
      r->warnings.push_back(std::to_string(audio->non_finite_samples) + " non-finite samples of " + options_.play_path +
                            " play as silence");
    r->play_path = options_.play_path;
    r->play_file_frames = audio->frames();
    output_ = OutputSource::file(std::move(audio), options_.play_path);
  } else if (options_.tone_hz > 0.0) {
    // Decibels to linear amplitude: -20 dB gives 10^-1 = 0.1 and 0 dB gives 1.
    output_ = OutputSource::tone(options_.tone_hz, float(std::pow(10.0, options_.tone_level_db / 20.0)));
  }
  r->output_description = output_.description();
  return true;
}

// Takes the latency of the first stream in each direction that answers. A failed read leaves have
// false, so the next stream of that direction gets its turn. One direction is enough to set
// io_latency_read.
void HalHost::read_io_latency(RunReport* r) {
  bool have_input = false, have_output = false;
  for (const IoStreamLayout& s : engine_->config().streams) {
    bool& have = s.input ? have_input : have_output;
    if (have) continue;
    uint32_t frames = 0;
    if (reader_.get(s.id, kAudioStreamPropertyLatency, &frames) != 0) continue;
    (s.input ? r->io_input_latency : r->io_output_latency) = frames;
    have = true;
  }
  r->io_latency_read = have_input || have_output;
}

// Names, rates and channel counts come from the descriptions session() read at its start; between
// calls only the running mark changes. running is the ID of the device in IO, or 0 for none.
void HalHost::publish_devices(const RunReport* r, AudioObjectID running) {
  if (!clients_) return;
  std::vector<kel::platform::AudioHalDevice> list;
  for (const DeviceDescription& d : r->devices) {
    kel::platform::AudioHalDevice device;
    device.running = running != 0 && d.id == running;
    device.name = d.name;
    // Rounded to whole hertz. A rate that is not above zero is published as 0.
    device.nominal_rate = d.nominal_rate > 0 ? static_cast<uint32_t>(std::llround(d.nominal_rate)) : 0;
    device.input_channels = d.input_channels;
    device.output_channels = d.output_channels;
    list.push_back(std::move(device));
  }
  clients_->publish(std::move(list));
}

// Initialize has to precede the other driver calls. An unusable output, a failed Initialize or an
// unusable device choice returns early; after run_io() the final description is still read when
// asked for, even if the run failed.
int HalHost::session(RunReport* r) {
  if (!options_.list && !load_output(r)) return failure_code_;

  r->initialize_called = true;
  r->initialize_status = (*driver_)->Initialize(driver_, host_.host());
  if (r->initialize_status != 0) {
    fail(r, kExitPluginFailed, "Initialize failed: " + SummaryPrinter::status_text(r->initialize_status));
    return failure_code_;
  }
  // Handles what the plug-in queued during Initialize before its objects are read, so the
  // descriptions show the state after any configuration change it asked for.
  service_host(r);

  r->plugin = inspector_.read_plugin();
  // Channel names cost one read per channel, so they are fetched only for a listing.
  for (AudioObjectID id : r->plugin.devices) r->devices.push_back(inspector_.read_device(id, options_.list));
  if (options_.serve_clients) {
    std::string error;
    clients_.emplace();
    clients_->set_io_run_handler([this](const kel::platform::AudioHalRequest& request) {
      // Called on the server's thread. The request is handed to the main thread, which answers it
      // from service_host(). The wait is the run's own limit plus 2 s for pickup and setup: a
      // limit of 1000 ms waits up to 3000 ms.
      return io_runs_.ask(request, std::chrono::milliseconds(request.time_limit_ms + 2000));
    });
    if (!clients_->start(kel::platform::audio_hal_socket_path(), &error)) {
      r->warnings.push_back("not serving the device list: " + error);
      // Without the socket the session goes on, and the empty clients_ makes later
      // publish_devices() calls return at once.
      clients_.reset();
    }
    publish_devices(r, 0);
  }
  if (options_.list) {
    if (progress_) SummaryPrinter::print_listing(*r, progress_);
    service_host(r);
    return kExitOk;
  }

  AudioObjectID device = options_.device;
  // An ID of 0 means that no device was asked for, and the first listed one is taken. An explicit
  // ID must be in the list unless device_unlisted lets it through.
  if (device == 0) {
    if (r->plugin.devices.empty()) {
      fail(r, kExitDeviceFailed, "the plug-in lists no device");
      return failure_code_;
    }
    device = r->plugin.devices.front();
  } else if (!options_.device_unlisted &&
             std::find(r->plugin.devices.begin(), r->plugin.devices.end(), device) == r->plugin.devices.end()) {
    fail(r, kExitDeviceFailed, "device " + std::to_string(device) + " is not in the plug-in's device list");
    return failure_code_;
  }
  r->device = device;
  run_io(r);
  if (options_.describe_at_end) {
    service_host(r);
    r->final_device = inspector_.read_device(device, true);
    r->final_device_read = true;
  }
  return failure_code_;
}

// Turns a description into an engine configuration. *out is written only on success, so a caller
// never sees half a layout, and one unsuitable stream rejects the whole device.
bool HalHost::layout_from_device(const DeviceDescription& d, IoEngineConfig* out, std::string* error) const {
  IoEngineConfig c;
  c.device = d.id;
  c.client_id = options_.client_id;
  c.buffer_frames = d.buffer_frames;
  c.sample_rate = d.nominal_rate;
  c.zero_timestamp_period = d.zero_timestamp_period;
  c.input_safety_offset = d.safety_offset_input;
  c.output_safety_offset = d.safety_offset_output;
  c.realtime = options_.realtime;
  for (const StreamDescription& s : d.streams) {
    const AudioStreamBasicDescription& f = s.virtual_format;
    // The bytes per frame tell interleaved from separate channels: stereo must have 4 * 2 = 8,
    // while non-interleaved stereo has 4 and is rejected.
    const bool float32 = f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
                         f.mBitsPerChannel == 32 && f.mBytesPerFrame == 4 * f.mChannelsPerFrame;
    if (!float32) {
      *error = "stream " + std::to_string(s.id) + " is not interleaved 32-bit float (" + fcc(f.mFormatID) + ", " +
               std::to_string(f.mBitsPerChannel) + " bits)";
      return false;
    }
    c.streams.push_back(IoStreamLayout{s.id, s.input, f.mChannelsPerFrame});
  }
  *out = std::move(c);
  return true;
}

// Failures before AddDeviceClient return directly, as there is nothing to undo. After it they are
// only recorded and control falls through, so that removing the client, releasing the bundle
// string and filling the report still happen.
int HalHost::run_io(RunReport* r) {
  const AudioObjectID device = r->device;

  if (options_.buffer_frames) {
    r->buffer_requested = true;
    r->buffer_request = options_.buffer_frames;
    const UInt32 frames = options_.buffer_frames;
    r->buffer_status = reader_.set(device, kAudioDevicePropertyBufferFrameSize, &frames, sizeof frames);
    if (r->buffer_status != 0) {
      fail(r, kExitDeviceFailed,
           "the device refused a buffer of " + std::to_string(frames) + " frames: " +
               SummaryPrinter::status_text(r->buffer_status));
      return failure_code_;
    }
    // The driver may answer the new size by requesting a configuration change; it has to be
    // carried out before the device is read again, or the old size would be seen.
    service_host(r);
  }
  // Read afresh rather than taken from r->devices, because the buffer request may have changed the
  // device.
  DeviceDescription d = inspector_.read_device(device, false);
  if (options_.buffer_frames && d.buffer_frames != options_.buffer_frames)
    r->warnings.push_back("the device accepted a buffer of " + std::to_string(options_.buffer_frames) +
                          " frames but reports " + std::to_string(d.buffer_frames));
  // A mismatch only warns: the engine layout uses each stream's own channel count.
  for (const StreamDescription& s : d.streams) {
    const uint32_t expected = s.input ? d.input_channels : d.output_channels;
    if (s.virtual_format.mChannelsPerFrame != expected)
      r->warnings.push_back("stream " + std::to_string(s.id) + " has " +
                            std::to_string(s.virtual_format.mChannelsPerFrame) +
                            " channels but the device's stream configuration says " + std::to_string(expected));
  }

  IoEngineConfig config;
  std::string error;
  if (!layout_from_device(d, &config, &error)) {
    fail(r, kExitDeviceFailed, error);
    return failure_code_;
  }
  r->layout = summary_of(config);
  // Without resampling pitch and speed shift: a 44100 Hz file on a 48000 Hz device plays about
  // 1.09 times too fast.
  if (output_.kind() == OutputSource::Kind::kFile && double(output_.file_sample_rate()) != config.sample_rate)
    r->warnings.push_back(options_.play_path + " is " + std::to_string(output_.file_sample_rate()) +
                          " Hz and plays unresampled at the device's " + std::to_string(uint32_t(config.sample_rate)) +
                          " Hz");

  engine_.emplace(driver_, clock_, stats_);
  engine_->set_output(&output_);
  engine_->set_lockstep(options_.lockstep_cycles);
  if (!engine_->configure(config, &error)) {
    fail(r, kExitDeviceFailed, "device " + std::to_string(device) + " cannot be run: " + error);
    return failure_code_;
  }
  r->operations = engine_->operations();

  // Stays null when no bundle was given. The client info points to this string, so it is released
  // only after RemoveDeviceClient.
  CFStringRef bundle = options_.client_bundle.empty()
                           ? nullptr
                           : CFStringCreateWithCString(kCFAllocatorDefault, options_.client_bundle.c_str(),
                                                       kCFStringEncodingUTF8);
  AudioServerPlugInClientInfo client{};
  client.mClientID = options_.client_id;
  client.mProcessID = ::getpid();
  client.mIsNativeEndian = 1;
  client.mBundleID = bundle;
  // A non-zero answer is only a warning: IO is still tried, and RemoveDeviceClient is called in
  // either case.
  r->add_client_status = (*driver_)->AddDeviceClient(driver_, device, &client);
  r->client_added = true;
  if (r->add_client_status != 0)
    r->warnings.push_back("AddDeviceClient answered " + SummaryPrinter::status_text(r->add_client_status));

  if (!options_.record_path.empty()) {
    // The first input stream alone sets the recording's channel count, capped at the WAV file's
    // limit.
    uint32_t inputs = 0;
    for (const IoStreamLayout& s : config.streams) {
      if (s.input) {
        inputs = s.channels;
        break;
      }
    }
    if (inputs == 0) {
      fail(r, kExitDeviceFailed, "device " + std::to_string(device) + " has no input to record");
    } else if (!recorder_.start(options_.record_path, uint16_t(std::min<uint32_t>(inputs, WavFile::kMaxChannels)),
                                uint32_t(config.sample_rate), &error)) {
      fail(r, kExitIoFailed, "cannot record: " + error);
    } else {
      r->record_path = options_.record_path;
      // Kept so that restart_engine() can tell when the device's rate no longer matches the
      // recording.
      record_rate_ = config.sample_rate;
      engine_->set_recorder(&recorder_);
    }
  }

  // Any failure so far, including one of the recorder, skips IO but not the cleanup after this
  // block.
  if (failure_code_ == kExitOk) {
    say("device %u \"%s\": %.0f Hz, buffer %u, %u in / %u out; output: %s; client %u (pid %d, %s)", device,
        d.name.c_str(), config.sample_rate, config.buffer_frames, r->layout.input_channels, r->layout.output_channels,
        output_.description().c_str(), options_.client_id, int(::getpid()), options_.client_bundle.c_str());
    // The client is already added during the delay, so the plug-in can react to it before IO
    // begins.
    if (options_.start_delay_seconds > 0.0) idle(options_.start_delay_seconds, r, Clock::now());
    // The device may have changed since it was read (a box announcing other channel counts, a
    // rate change): size the buffers for the device as it is right before IO starts.
    service_host(r);
    const bool fits = fit_engine_to_device(r);
    if (fits) {
      r->start_attempted = true;
      // Taken before the call, so the driver's own start-up time counts as part of the run. It
      // also serves as the zero point for telemetry after IO.
      r->start_io_mono_ns = kel::platform::monotonic_ns();
      r->start_status = (*driver_)->StartIO(driver_, device, options_.client_id);
    }
    if (!fits) {
      // The failure is recorded; the client is removed below.
    } else if (r->start_status != 0) {
      const std::string message = "StartIO on device " + std::to_string(device) + " refused: " +
                                  SummaryPrinter::status_text(r->start_status) + " (" +
                                  std::to_string(r->start_status) + ")";
      // A tolerated refusal leaves failure_code_ alone, and the checks at the end are skipped
      // because start_status is not zero.
      if (options_.allow_start_failure) {
        r->warnings.push_back(message);
        say("%s; tolerated", message.c_str());
      } else {
        fail(r, kExitStartRefused, message);
      }
    } else if (!engine_->start(&error)) {
      fail(r, kExitIoFailed, "cannot start the IO thread: " + error);
    } else {
      // From here service_host() pauses and restarts the engine for changes to this device, and
      // short_io_run() refuses clients as busy.
      io_running_ = true;
      publish_devices(r, device);
      const auto start = Clock::now();
      const auto deadline = start + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(options_.duration_seconds));
      auto next_line = start + std::chrono::seconds(1);
      for (;;) {
        if (interrupt_ && interrupt_->load()) {
          r->warnings.push_back("interrupted");
          break;
        }
        // Set by service_host() when the device disappeared or the engine could not restart; the
        // reason is already among the errors.
        if (io_failed_) break;
        // Lockstep ends by cycle count, a paced run by wall-clock time.
        if (options_.lockstep_cycles ? engine_->finished() : Clock::now() >= deadline) break;
        // A lockstep thread may end by itself once its cycles are done, so only a paced run treats
        // a stopped thread as a failure.
        if (!options_.lockstep_cycles && !engine_->running()) {
          fail(r, kExitIoFailed, "the IO thread ended by itself");
          break;
        }
        // Notifications and requests end the wait at once; otherwise the thread sleeps until the
        // next progress line or the end of the run, and looks at the interrupt flag and the IO
        // thread at least every kServicePollMs.
        const int64_t until_due =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::min(next_line, deadline) - Clock::now())
                .count() +
            1;
        // With 349.6 ms to the next line, until_due is 349 + 1 = 350 and the wait is capped at
        // 100; with 0.3 ms it is 1. Lockstep is not tied to the clock, so it looks every 5 ms
        // whether the engine has finished.
        host_.wait(std::chrono::milliseconds(options_.lockstep_cycles ? 5
                                                                      : std::clamp<int64_t>(until_due, 1, kServicePollMs)));
        service_host(r);
        if (Clock::now() >= next_line) {
          if (!options_.quiet) say("%s", printer_.interval_line(stats_, seconds_since(start), &recorder_).c_str());
          sample_telemetry(seconds_since(start), !options_.quiet);
          next_line += std::chrono::seconds(1);
        }
      }
      read_io_latency(r);
      // The IO thread must end before StopIO, or it could still call into a device that has been
      // told to stop.
      engine_->stop();
      io_running_ = false;
      publish_devices(r, 0);
      r->run_seconds = seconds_since(start);
      // A device that left the plug-in has no IO to stop.
      if (!device_gone_) {
        r->stop_attempted = true;
        r->stop_status = (*driver_)->StopIO(driver_, device, options_.client_id);
        r->stop_io_mono_ns = kel::platform::monotonic_ns();
        if (r->stop_status != 0)
          r->warnings.push_back("StopIO answered " + SummaryPrinter::status_text(r->stop_status));
      }
    }
  }

  // Passes the same client info as AddDeviceClient, bundle string included.
  r->remove_client_status = (*driver_)->RemoveDeviceClient(driver_, device, &client);
  if (bundle) CFRelease(bundle);
  service_host(r);
  if (r->start_attempted) {
    // The start was noted on the platform's nanosecond clock, while idle() wants a Clock time. The
    // age of the start is therefore subtracted from now: a start 2.5 s ago gives now minus 2.5 s.
    const Clock::time_point io_start =
        Clock::now() - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                           double(kel::platform::monotonic_ns() - r->start_io_mono_ns) / 1e9));
    if (options_.linger_seconds > 0.0) idle(options_.linger_seconds, r, io_start);
    // One last sample without a progress line, so the report also shows the plug-in after IO has
    // stopped.
    sample_telemetry(seconds_since(io_start), false);
  }
  collect_telemetry(r);

  if (recorder_.active()) {
    r->recorded_frames = recorder_.frames_recorded();
    r->record_dropped_frames = recorder_.frames_dropped();
    // finish() is called only if the driver accepted the start, and the frame count is read again
    // after it. Otherwise the path is cleared, so the report does not name a recording.
    if (r->start_attempted && r->start_status == 0) {
      if (!recorder_.finish(&error)) fail(r, kExitIoFailed, "recording failed: " + error);
      r->recorded_frames = recorder_.frames_recorded();
    } else {
      r->record_path.clear();
    }
  }
  if (!r->play_path.empty()) r->played_frames = output_.frames_played();
  // The engine has stopped by now, so the counters no longer move while they are copied.
  r->io = take_snapshot(stats_);

  // Judges only a run that started and has not failed already. A run without a single cycle fails
  // even if no call reported an error, while dropped recording frames only warn.
  if (failure_code_ == kExitOk && r->start_attempted && r->start_status == 0) {
    if (r->io.cycles == 0) fail(r, kExitIoFailed, "no IO cycle ran");
    if (r->io.call_errors)
      fail(r, kExitIoFailed,
           std::to_string(r->io.call_errors) + " IO calls failed, the last with " +
               SummaryPrinter::status_text(OSStatus(r->io.last_error_status)));
    if (r->record_dropped_frames)
      r->warnings.push_back(std::to_string(r->record_dropped_frames) + " input frames could not be recorded in time");
  }
  return failure_code_;
}

// One round of the main thread's duties. Notifications are looked at before configuration changes,
// so a vanished device ends the round before anything restarts on it. Format changes come last,
// because a configuration change may already have restarted the engine with the new layout.
void HalHost::service_host(RunReport* r) {
  // At most one request per round. The short run blocks this thread until it is over; during the
  // main run it is refused at once.
  if (std::optional<kel::platform::AudioHalRequest> request = io_runs_.take())
    io_runs_.answer(short_io_run(*request, r));
  bool follow = false;
  bool device_list_changed = false;
  for (PropertyNotification& n : host_.take_notifications()) {
    ++r->notifications_total;
    if (!options_.quiet && progress_) {
      std::string text;
      for (const AudioObjectPropertyAddress& a : n.addresses) {
        if (!text.empty()) text += ", ";
        text += four_cc_string(a.mSelector) + "/" + four_cc_string(a.mScope) + "/" +
                (a.mElement == kAudioObjectPropertyElementWildcard ? std::string("*") : std::to_string(a.mElement));
      }
      say("notification: object %u: %s", n.object, text.c_str());
    }
    // Only remembered here, so several notifications in one round lead to a single re-read of the
    // device.
    if (io_running_ && engine_ && touches_layout(n, engine_->config())) follow = true;
    if (n.object == kAudioObjectPlugInObject) {
      for (const AudioObjectPropertyAddress& a : n.addresses)
        if (a.mSelector == kAudioPlugInPropertyDeviceList || a.mSelector == kAudioObjectPropertyOwnedObjects)
          device_list_changed = true;
    }
    // Moves n away, so this must stay its last use. Beyond the limit a notification is counted in
    // the total but not kept.
    if (r->notifications.size() < RunReport::kMaxReportedNotifications) r->notifications.push_back(std::move(n));
  }
  // The notification says only that the list may have changed; a fresh read tells whether the
  // device in use is still there. A read that leaves the list empty counts as gone.
  if (device_list_changed && io_running_) {
    const PlugInDescription p = inspector_.read_plugin();
    if (std::find(p.devices.begin(), p.devices.end(), r->device) == p.devices.end()) {
      // Stops the engine first, then sets the flags run_io() acts on: io_failed_ ends its loop and
      // device_gone_ makes it skip StopIO. The early return leaves configuration requests in the
      // host's queue.
      engine_->stop();
      io_running_ = false;
      device_gone_ = true;
      io_failed_ = true;
      fail(r, kExitIoFailed, "device " + std::to_string(r->device) + " left the plug-in's device list during IO");
      return;
    }
  }
  for (const ConfigChangeRequest& request : host_.take_config_requests()) perform_config_change(request, r);
  if (follow && io_running_) follow_format_change(r);
}

// Runs a second client's IO with an engine, statistics and cycle log of its own, so the main run's
// counters stay untouched. It needs the main thread for its whole length. Every early exit answers
// with a refusal that names the failed step.
std::string HalHost::short_io_run(const kel::platform::AudioHalRequest& request, RunReport* r) {
  using kel::platform::format_audio_hal_refusal;
  if (io_running_) return format_audio_hal_refusal("busy");
  // The first device with the requested name wins. The list dates from the start of the session,
  // so the device is then read again for its current layout.
  auto it = std::find_if(r->devices.begin(), r->devices.end(),
                         [&](const DeviceDescription& d) { return d.name == request.device; });
  if (it == r->devices.end()) return format_audio_hal_refusal("no_device");
  const DeviceDescription d = inspector_.read_device(it->id, false);
  IoEngineConfig config;
  std::string error;
  if (!layout_from_device(d, &config, &error)) return format_audio_hal_refusal("layout");
  // Has to differ from the main client's ID, which may already be added to the same device during
  // the start delay: with main client 7 this one is 8.
  config.client_id = options_.client_id + 1;
  IoStats stats;
  IoEngine engine(driver_, clock_, stats);
  CycleTimeLog log(request.max_cycles);
  engine.set_cycle_log(&log);
  if (!engine.configure(config, &error)) return format_audio_hal_refusal("layout");

  AudioServerPlugInClientInfo client{};
  client.mClientID = config.client_id;
  client.mProcessID = ::getpid();
  client.mIsNativeEndian = 1;
  std::string answer;
  // From here each step that succeeds is undone: StopIO after an accepted StartIO,
  // RemoveDeviceClient after an accepted AddDeviceClient, even when the engine thread does not
  // start.
  if ((*driver_)->AddDeviceClient(driver_, d.id, &client) != 0) return format_audio_hal_refusal("client");
  if ((*driver_)->StartIO(driver_, d.id, config.client_id) != 0) {
    answer = format_audio_hal_refusal("start");
  } else {
    if (engine.start(&error)) {
      const auto end = Clock::now() + std::chrono::milliseconds(request.time_limit_ms);
      // Ends at whichever comes first: enough cycles, the time limit or the end of the thread. The
      // answer may thus hold fewer cycles than were asked for.
      while (log.count() < request.max_cycles && Clock::now() < end && engine.running())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Stopped before the log is read, so the IO thread no longer writes to it.
      engine.stop();
      kel::platform::AudioHalIoRun run;
      run.rate = config.sample_rate;
      run.buffer_frames = config.buffer_frames;
      // The log holds clock ticks: at 10 million ticks per second one tick is 100 ns, and tick 30
      // becomes 3000 ns.
      const double ns_per_tick = 1e9 / clock_.ticks_per_second();
      for (uint64_t t : log.times()) run.cycle_ns.push_back(static_cast<uint64_t>(double(t) * ns_per_tick));
      answer = kel::platform::format_audio_hal_io_run(run);
    } else {
      answer = format_audio_hal_refusal("thread");
    }
    (*driver_)->StopIO(driver_, d.id, config.client_id);
  }
  (*driver_)->RemoveDeviceClient(driver_, d.id, &client);
  // Shows only the first line of the answer; without a line break find gives npos and the whole
  // text is shown.
  say("short IO run of device %u \"%s\" for a second client: %s", d.id, d.name.c_str(),
      answer.substr(0, answer.find('\n')).c_str());
  return answer;
}

// Reads the device as it is now. The caller picks the exit code, because the same unusable layout
// is a device failure before IO and an IO failure during it.
bool HalHost::current_layout(RunReport* r, int failure_code, IoEngineConfig* now) {
  std::string error;
  const DeviceDescription d = inspector_.read_device(r->device, false);
  if (layout_from_device(d, now, &error)) return true;
  fail(r, failure_code, "device " + std::to_string(r->device) + " changed to a layout that cannot run: " + error);
  return false;
}

// Called while the engine is configured but not yet running, so it can be configured again without
// a stop. An unchanged layout leaves it alone.
bool HalHost::fit_engine_to_device(RunReport* r) {
  IoEngineConfig now;
  std::string error;
  if (!current_layout(r, kExitDeviceFailed, &now)) return false;
  if (same_layout(now, engine_->config())) return true;
  if (!engine_->configure(now, &error)) {
    fail(r, kExitDeviceFailed, "device " + std::to_string(r->device) + " cannot be run: " + error);
    return false;
  }
  // The report took these from the earlier configuration and must now describe the one IO will run
  // with.
  r->layout = summary_of(now);
  r->operations = engine_->operations();
  say("device %u changed before IO: %.0f Hz, buffer %u, %u in / %u out", r->device, now.sample_rate,
      now.buffer_frames, r->layout.input_channels, r->layout.output_channels);
  return true;
}

// The caller must have stopped the engine. The three steps share one error text and the first
// failure skips the rest. io_failed_ then ends the run loop in run_io(), which still calls StopIO
// since the device itself is not gone.
bool HalHost::restart_engine(RunReport* r) {
  std::string error;
  IoEngineConfig config;
  const DeviceDescription d = inspector_.read_device(r->device, false);
  if (!layout_from_device(d, &config, &error) || !engine_->configure(config, &error) || !engine_->start(&error)) {
    fail(r, kExitIoFailed, "IO could not resume on device " + std::to_string(r->device) + ": " + error);
    io_failed_ = true;
    return false;
  }
  r->layout = summary_of(config);
  // Warned once per run, however often the rate changes.
  if (recorder_.active() && config.sample_rate != record_rate_ && !warned_record_rate_) {
    r->warnings.push_back("the recording keeps its first sample rate after a rate change");
    warned_record_rate_ = true;
  }
  return true;
}

// Carries out a change the plug-in asked the host for. If it concerns the device in IO, the engine
// is stopped around the driver call, so no IO call overlaps with the change. The driver's StartIO
// and StopIO are not called; only the engine pauses.
void HalHost::perform_config_change(const ConfigChangeRequest& request, RunReport* r) {
  ConfigChangeRecord rec;
  rec.device = request.device;
  rec.action = request.action;
  rec.performed = true;
  const bool ours = io_running_ && engine_ && request.device == r->device;
  if (ours) {
    rec.before = summary_of(engine_->config());
    engine_->stop();
    rec.io_paused = true;
  }
  rec.status = (*driver_)->PerformDeviceConfigurationChange(driver_, request.device, request.action, request.info);
  if (ours) {
    // Restarts whatever status the driver gave, with the layout read anew. If that fails,
    // rec.after keeps its defaults.
    if (restart_engine(r)) rec.after = summary_of(engine_->config());
  } else if (request.device == r->device && engine_) {
    // The engine exists but is not running, so nothing is reconfigured here and both summaries are
    // the same. Before IO starts, fit_engine_to_device() picks up the new layout.
    rec.before = summary_of(engine_->config());
    rec.after = rec.before;
  }
  say("configuration change on device %u (action %llu): status %s", request.device,
      static_cast<unsigned long long>(request.action), SummaryPrinter::status_text(rec.status).c_str());
  if (rec.status != 0)
    r->warnings.push_back("PerformDeviceConfigurationChange on device " + std::to_string(request.device) +
                          " answered " + SummaryPrinter::status_text(rec.status));
  r->config_changes.push_back(rec);
}

// Adapts the engine to a change the plug-in merely announced, without requesting a configuration
// change.
void HalHost::follow_format_change(RunReport* r) {
  IoEngineConfig now;
  if (!current_layout(r, kExitIoFailed, &now)) {
    // current_layout() has recorded the failure; this flag makes the run loop end.
    io_failed_ = true;
    return;
  }
  // The announced values may equal the ones in use, for example when a configuration change in the
  // same round already applied them. IO then goes on without a pause and no record is made.
  if (same_layout(now, engine_->config())) return;
  ConfigChangeRecord rec;
  rec.device = r->device;
  // Must be taken before restart_engine(), which replaces the engine's configuration.
  rec.before = summary_of(engine_->config());
  rec.io_paused = true;
  engine_->stop();
  if (restart_engine(r)) rec.after = summary_of(engine_->config());
  say("format change followed on device %u", r->device);
  r->config_changes.push_back(rec);
}

}  // namespace kel::halhost
