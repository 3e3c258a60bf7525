/*
 * Renders output samples into an interleaved float buffer, block by block. The tone and file
 * factories fix the kind, and fill branches on it: a tone is left to tone_, while file playback
 * moves position_ through the audio held by audio_. position_ is atomic so that another thread can
 * read the progress while fill runs.
 */
#include "tools/kel-hal-host/output_source.h"

#include <cstdio>
#include <cstring>

namespace kel::halhost {

OutputSource::OutputSource() = default;

OutputSource::OutputSource(OutputSource&& other) noexcept { *this = std::move(other); }

// std::atomic can't be moved, so the position goes across by load and store; no fill may run on
// either object meanwhile.
OutputSource& OutputSource::operator=(OutputSource&& other) noexcept {
  kind_ = other.kind_;
  description_ = std::move(other.description_);
  tone_ = std::move(other.tone_);
  audio_ = std::move(other.audio_);
  position_.store(other.position_.load(std::memory_order_relaxed), std::memory_order_relaxed);
  return *this;
}

OutputSource OutputSource::tone(double frequency_hz, float amplitude) {
  OutputSource s;
  s.kind_ = Kind::kTone;
  // The 48000 holds only until set_sample_rate gives the device rate.
  s.tone_.emplace(frequency_hz, 48000.0, amplitude);
  char text[64];
  std::snprintf(text, sizeof text, "tone %.1f Hz", frequency_hz);
  s.description_ = text;
  return s;
}

OutputSource OutputSource::file(std::shared_ptr<const WavAudio> audio, std::string path) {
  OutputSource s;
  s.kind_ = Kind::kFile;
  s.audio_ = std::move(audio);
  s.description_ = "file " + path;
  return s;
}

void OutputSource::set_sample_rate(double sample_rate) {
  if (tone_) tone_->set_sample_rate(sample_rate);
}

void OutputSource::fill(float* out, uint32_t frames, uint32_t channels) {
  const size_t count = size_t(frames) * channels;
  if (kind_ == Kind::kTone) {
    tone_->fill(out, frames, channels);
    return;
  }
  // Zeroing first leaves silence after the file's end and on channels the file lacks: a mono file
  // on a stereo device fills only channel 0.
  std::memset(out, 0, count * sizeof(float));
  if (kind_ != Kind::kFile || !audio_) return;
  const uint64_t total = audio_->frames();
  uint64_t pos = position_.load(std::memory_order_relaxed);
  const uint32_t file_channels = audio_->format.channels;
  const uint32_t copy_channels = file_channels < channels ? file_channels : channels;
  uint32_t f = 0;
  for (; f < frames && pos < total; ++f, ++pos) {
    const float* src = audio_->samples.data() + size_t(pos) * file_channels;
    float* dst = out + size_t(f) * channels;
    for (uint32_t c = 0; c < copy_channels; ++c) dst[c] = src[c];
  }
  position_.store(pos, std::memory_order_relaxed);
}

}  // namespace kel::halhost
