#pragma once
// Records what the device's input delivers to a 32-bit float WAV file. The IO thread only queues
// samples into a ring; a writer thread of its own moves them to the file.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/kel-hal-host/sample_ring.h"
#include "tools/kel-hal-host/wav_writer.h"

namespace kel::halhost {

class InputRecorder {
 public:
  InputRecorder() = default;
  ~InputRecorder();
  InputRecorder(const InputRecorder&) = delete;
  InputRecorder& operator=(const InputRecorder&) = delete;

  // Opens the WAV at path for channels at sample_rate and starts the writer thread; false with an
  // error text.
  bool start(const std::string& path, uint16_t channels, uint32_t sample_rate, std::string* error);
  // IO thread: queues frames of interleaved input of the given channel count (mapped onto the
  // file's channels); frames that do not fit in the ring are counted as dropped.
  void offer(const float* interleaved, uint32_t frames, uint32_t channels);
  // Stops the writer after it has drained the ring and puts the file in place; false with an
  // error text (also when writing failed earlier).
  bool finish(std::string* error);

  bool active() const { return ring_ != nullptr; }
  const std::string& path() const { return path_; }
  uint16_t channels() const { return channels_; }
  uint64_t frames_recorded() const { return frames_recorded_.load(std::memory_order_relaxed); }
  uint64_t frames_dropped() const { return frames_dropped_.load(std::memory_order_relaxed); }

 private:
  void run();
  void drain();

  std::string path_;
  uint16_t channels_ = 0;
  std::unique_ptr<SampleRing> ring_;
  WavWriter writer_;
  std::vector<float> chunk_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> frames_recorded_{0};
  std::atomic<uint64_t> frames_dropped_{0};
  std::mutex error_mu_;  // guards write_error_ (writer thread and control side)
  std::string write_error_;
};

}  // namespace kel::halhost
