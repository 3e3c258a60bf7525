#pragma once
#include <cstdint>

namespace kel::driver {

// How the IO sizes the audio server passes teach the size it really uses: the settled size seen
// again only clears the candidate; a size of 16 to 4096 frames is adopted when it repeats the
// candidate, or at first sight when it is a power of two and nothing is settled yet; any other size
// in that range becomes the candidate, and a size outside it clears the candidate.
struct IoSizeLearning {
  static constexpr uint32_t kMinFrames = 16;
  static constexpr uint32_t kMaxFrames = 4096;

  enum class Step : uint8_t {
    kSame,       // the learned size again; the candidate is cleared
    kAdopted,    // *learned is now size; the candidate is cleared
    kCandidate,  // size is the new candidate
    kIgnored,    // size cannot be an IO size; the candidate is cleared
  };

  // What seeing size does to the learned size (0 = none) and the candidate; settled says the
  // learned size has been seen, so a power of two no longer wins at first sight. Updates both.
  static Step see(uint64_t size, bool settled, uint32_t* learned, uint32_t* candidate);
  // True when frames lies in the range an IO size may take.
  static bool in_range(uint64_t frames) { return frames >= kMinFrames && frames <= kMaxFrames; }
};

}  // namespace kel::driver
