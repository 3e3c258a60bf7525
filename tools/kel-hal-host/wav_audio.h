#pragma once
// A decoded WAV file: interleaved float samples and the format they came from.
#include <cstddef>
#include <vector>

#include "tools/kel-hal-host/wav_format.h"

namespace kel::halhost {

struct WavAudio {
  WavFormat format;
  std::vector<float> samples;      // frames x channels, interleaved, full scale +-1.0
  size_t non_finite_samples = 0;   // NaN or infinite float samples, replaced by 0

  size_t frames() const { return format.channels ? samples.size() / format.channels : 0; }
};

}  // namespace kel::halhost
