#pragma once
// Raised-cosine fades over the edges of interleaved audio, used wherever the bridge's playback
// breaks off or resumes.
#include <cstdint>

namespace kel::driver {

// Frames every bridge fade spans.
inline constexpr uint32_t kFadeFrames = 32;

// Fades out the last min(frames, length) frames of buffer in every channel; the last frame becomes
// 0. Nothing when buffer is null or frames, channels or length is 0.
void fade_out(float* buffer, uint32_t frames, uint32_t channels, uint32_t length = kFadeFrames);
// Fades in the first min(frames, length) frames of buffer in every channel; the first frame
// becomes 0. Nothing when buffer is null or frames, channels or length is 0.
void fade_in(float* buffer, uint32_t frames, uint32_t channels, uint32_t length = kFadeFrames);

}  // namespace kel::driver
