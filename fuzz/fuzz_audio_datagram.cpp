// links: kel_common
#include <cstddef>
#include <cstdint>

#include "common/wire/audio_datagram.h"

// Parses arbitrary bytes as an audio datagram and reads every sample it announces.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kel::driver::AudioDatagram a{};
  if (kel::driver::parse_audio_datagram(data, size, &a) != kel::driver::AudioParseStatus::Ok) {
    return 0;
  }
  volatile float sink = 0.f;
  for (size_t i = 0; i < a.sample_count; ++i) sink = sink + a.sample(i);
  (void)sink;
  return 0;
}
