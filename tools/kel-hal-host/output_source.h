#pragma once
// What the host mixes into the device's output each cycle: silence, a tone, or a WAV file played
// once from its start. Filling runs on the IO thread and never allocates.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tools/kel-hal-host/tone_generator.h"
#include "tools/kel-hal-host/wav_audio.h"

namespace kel::halhost {

class OutputSource {
 public:
  enum class Kind { kSilence, kTone, kFile };

  // Silence on every channel.
  OutputSource();
  OutputSource(OutputSource&& other) noexcept;
  OutputSource& operator=(OutputSource&& other) noexcept;
  OutputSource(const OutputSource&) = delete;
  OutputSource& operator=(const OutputSource&) = delete;
  // A sine of frequency_hz at the given peak amplitude on every channel.
  static OutputSource tone(double frequency_hz, float amplitude);
  // The file's channel n on device channel n, once, then silence.
  static OutputSource file(std::shared_ptr<const WavAudio> audio, std::string path);

  // Sets the device rate the output is rendered at; call while IO is stopped.
  void set_sample_rate(double sample_rate);
  // Writes the next frames into the interleaved buffer of channels channels.
  void fill(float* out, uint32_t frames, uint32_t channels);

  Kind kind() const { return kind_; }
  const std::string& description() const { return description_; }
  // File frames played so far.
  uint64_t frames_played() const { return position_.load(std::memory_order_relaxed); }
  uint64_t file_frames() const { return audio_ ? audio_->frames() : 0; }
  uint32_t file_sample_rate() const { return audio_ ? audio_->format.sample_rate : 0; }

 private:
  Kind kind_ = Kind::kSilence;
  std::string description_ = "silence";
  std::optional<ToneGenerator> tone_;
  std::shared_ptr<const WavAudio> audio_;
  std::atomic<uint64_t> position_{0};
};

}  // namespace kel::halhost
