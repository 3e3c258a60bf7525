#pragma once
// A test signal whose every frame is exactly representable and names its own position, and the
// reading of what came back: runs of frames equal to the played ones, bit for bit, at one delay,
// with the whole silent blocks inside them that the bridge's jitter buffer put in place of blocks
// that never arrived.
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/tools/kel_loop_rig.h"

namespace kel::bridgetest {

constexpr uint16_t kPlayedChannels = 4;
constexpr uint32_t kBlockFrames = 64;

// Sample of frame f, channel c: an integer of 21 bits over 2^23, so exactly representable; frame
// values do not repeat within 43 s, so each returned frame names the frame it came from.
inline float ramp_sample(uint32_t f, uint32_t c) {
  constexpr uint32_t kModulus = 1u << 21;
  const uint32_t k = (f * 13u + c * 524288u + 1u) % kModulus;
  return float(int32_t(k) - int32_t(kModulus / 2)) / float(1u << 23);
}

inline kel::looptest::FloatWav ramp_wav(uint32_t frames) {
  kel::looptest::FloatWav w;
  w.channels = kPlayedChannels;
  w.rate = 48000;
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < kPlayedChannels; ++c) w.samples.push_back(ramp_sample(f, c));
  return w;
}

inline uint32_t bits_of(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return b;
}

struct ReturnedRun {
  int64_t delay = 0;   // returned frame index minus played frame index
  size_t first = 0;    // first returned frame of the run
  size_t frames = 0;   // frames of the run, holes included
  size_t holes = 0;    // silent blocks inside the run
};

// The runs of the returned audio (out has at least kPlayedChannels + 4 channels; the channels
// past the played ones must be silent). A run ends at a frame that neither matches at its delay
// nor starts whole silent blocks followed by a match at the same delay.
inline std::vector<ReturnedRun> returned_runs(const kel::looptest::FloatWav& in, const kel::looptest::FloatWav& out) {
  std::unordered_map<uint32_t, uint32_t> frame_of;
  for (size_t f = 0; f < in.frames(); ++f) frame_of[bits_of(in.at(f, 0))] = uint32_t(f);
  auto matches = [&](size_t t, int64_t delay) {
    const int64_t f = int64_t(t) - delay;
    if (t >= out.frames() || f < 0 || f >= int64_t(in.frames())) return false;
    for (uint32_t c = 0; c < kPlayedChannels; ++c)
      if (bits_of(out.at(t, c)) != bits_of(in.at(size_t(f), c))) return false;
    for (uint32_t c = kPlayedChannels; c < kPlayedChannels + 4u; ++c)
      if (out.at(t, c) != 0.0f) return false;
    return true;
  };
  auto silent = [&](size_t t) {
    for (uint32_t c = 0; c < kPlayedChannels + 4u; ++c)
      if (bits_of(out.at(t, c)) != 0) return false;
    return true;
  };
  std::vector<ReturnedRun> runs;
  for (size_t t = 0; t < out.frames();) {
    const auto it = frame_of.find(bits_of(out.at(t, 0)));
    if (out.at(t, 0) == 0.0f || it == frame_of.end() || !matches(t, int64_t(t) - int64_t(it->second))) {
      ++t;
      continue;
    }
    ReturnedRun r{int64_t(t) - int64_t(it->second), t, 0, 0};
    for (;;) {
      while (matches(t, r.delay)) ++t, ++r.frames;
      size_t z = t;
      while (z < out.frames() && silent(z)) ++z;
      const size_t gap = z - t;
      if (gap == 0 || gap % kBlockFrames != 0 || !matches(z, r.delay)) break;
      r.holes += gap / kBlockFrames;
      r.frames += gap;
      t = z;
    }
    runs.push_back(r);
  }
  return runs;
}

// The runs as text for failure messages.
inline std::string runs_text(const std::vector<ReturnedRun>& runs, size_t min_frames) {
  std::string text;
  for (const ReturnedRun& r : runs) {
    if (r.frames < min_frames) continue;
    text += " [delay " + std::to_string(r.delay) + " from " + std::to_string(r.first) + " for " +
            std::to_string(r.frames) + ", " + std::to_string(r.holes) + " holes]";
  }
  return text;
}

}  // namespace kel::bridgetest
