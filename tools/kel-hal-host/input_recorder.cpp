/*
 * Moves captured input from the IO thread to a WAV file through a ring, so that file writes never
 * run on the IO thread. start() opens the file before it creates the ring and the writer thread;
 * offer() fills the ring while run() empties it through drain(). ring_ also marks the recorder as
 * active, and finish() resets it without a lock, so IO must have stopped calling offer() by then.
 */
#include "tools/kel-hal-host/input_recorder.h"

#include <chrono>
#include <system_error>

#include "platform/rt_thread.h"

namespace kel::halhost {

InputRecorder::~InputRecorder() {
  // Reached with a live thread when finish() was not called; the join comes first because run()
  // still uses writer_.
  if (thread_.joinable()) {
    stop_.store(true);
    thread_.join();
  }
  writer_.abandon();
}

bool InputRecorder::start(const std::string& path, uint16_t channels, uint32_t sample_rate, std::string* error) {
  if (active()) {
    if (error) *error = "the recorder is already running";
    return false;
  }
  WavFormat format;
  format.channels = channels;
  format.sample_rate = sample_rate;
  format.sample_format = WavSampleFormat::kFloat32;
  if (!writer_.open(path, format, error)) return false;
  path_ = path;
  channels_ = channels;
  // Half a second of audio: the writer drains it every 10 ms.
  ring_ = std::make_unique<SampleRing>(size_t(sample_rate / 2 + 1) * channels);
  // Holds a whole number of frames, so a full pop does not split one: 2 channels give 8192
  // samples.
  chunk_.assign(size_t(4096) * channels, 0.0f);
  stop_.store(false);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    // Clears the active state again, so a later start() is not refused.
    ring_.reset();
    writer_.abandon();
    if (error) *error = e.what();
    return false;
  }
  return true;
}

void InputRecorder::offer(const float* interleaved, uint32_t frames, uint32_t channels) {
  if (!ring_) return;
  if (!ring_->push_frames(interleaved, frames, channels, channels_))
    frames_dropped_.fetch_add(frames, std::memory_order_relaxed);
}

void InputRecorder::run() {
  kel::platform::set_current_thread_name("kel-hal-rec");
  while (!stop_.load()) {
    drain();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Picks up what was queued between the last pass and the stop request.
  drain();
}

void InputRecorder::drain() {
  for (;;) {
    const size_t n = ring_->pop(chunk_.data(), chunk_.size());
    if (n == 0) return;
    const size_t frames = n / channels_;
    bool failed;
    {
      std::lock_guard<std::mutex> lock(error_mu_);
      failed = !write_error_.empty();
    }
    // After a write error the ring is still emptied, but its samples are discarded and not
    // counted.
    if (failed) continue;
    std::string error;
    if (writer_.write(chunk_.data(), frames, &error)) {
      frames_recorded_.fetch_add(frames, std::memory_order_relaxed);
    } else {
      std::lock_guard<std::mutex> lock(error_mu_);
      write_error_ = error;
    }
  }
}

bool InputRecorder::finish(std::string* error) {
  if (!active()) {
    if (error) *error = "the recorder was not started";
    return false;
  }
  stop_.store(true);
  if (thread_.joinable()) thread_.join();
  ring_.reset();
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(error_mu_);
    failure = write_error_;
  }
  if (!failure.empty()) {
    writer_.abandon();
    if (error) *error = failure;
    return false;
  }
  return writer_.finish(error);
}

}  // namespace kel::halhost
