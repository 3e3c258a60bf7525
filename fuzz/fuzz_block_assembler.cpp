// links: kel_common
// Feeds the block assembler a stream of slice descriptors with payloads taken from the input:
//   geometry: u16 total_channels, u16 slice_channels, u16 frames
//   then per step: u8 op, u16 seq, u16 first_channel, u16 channels, u16 total_channels, u16 frames,
//                  u8 flags, u16 payload_bytes, payload (cut to what is left of the input)
// An op of 2 with bit 0x10 set starts or ends holding payloads instead of restarting; held payloads
// stay readable until the hold ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/audio/block_assembler.h"

namespace {

struct Reader {
  const uint8_t* p;
  size_t n;
  bool take(void* out, size_t k) {
    if (n < k) return false;
    std::memcpy(out, p, k);
    p += k;
    n -= k;
    return true;
  }
  template <typename T>
  bool get(T& v) {
    return take(&v, sizeof v);
  }
};

void check(const kel::driver::BlockAssembler& a, const kel::driver::BlockPushResult& r) {
  using kel::driver::BlockPushKind;
  const bool block_out = r.kind == BlockPushKind::Complete || r.kind == BlockPushKind::IncompleteFlushed;
  if (block_out != (r.samples != nullptr)) std::abort();
  if (!block_out) {
    if (r.sample_count != 0 || r.missing_slices != 0) std::abort();
    return;
  }
  const auto& g = a.geometry();
  if (r.sample_count != uint64_t(g.frames) * g.total_channels) std::abort();
  if (r.kind == BlockPushKind::Complete && r.missing_slices != 0) std::abort();
  if (r.missing_slices > a.slices_per_block()) std::abort();
  // Touch both ends of the samples handed out (one buffer) so a short one shows up under the
  // sanitizer; reading every sample would cost as much as the rest of the run.
  volatile float sink = r.samples[0];
  sink = sink + r.samples[r.sample_count - 1];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  kel::driver::BlockGeometry g;
  if (!in.get(g.total_channels) || !in.get(g.slice_channels) || !in.get(g.frames)) return 0;
  kel::driver::BlockAssembler a(4096);
  a.configure(g);

  // Samples for the raw-pointer entry: one zeroed buffer for the whole run. Each step's samples end
  // where the buffer ends, so a read past them is caught; the step copies its payload there and
  // zeroes it again after, so no step pays for more than its input. Payloads pushed while holding
  // must outlive the step: each gets a buffer of its own until the release.
  static std::vector<float> aligned(65536, 0.0f);
  std::vector<std::vector<float>> held;
  for (int steps = 0; steps < 4096; ++steps) {
    uint8_t op = 0, flags = 0;
    uint16_t seq16 = 0, first = 0, channels = 0, total = 0, frames = 0, payload_bytes = 0;
    if (!in.get(op) || !in.get(seq16) || !in.get(first) || !in.get(channels) || !in.get(total) ||
        !in.get(frames) || !in.get(flags) || !in.get(payload_bytes))
      break;
    const size_t have = payload_bytes < in.n ? payload_bytes : in.n;
    const uint8_t* payload = in.p;
    in.p += have;
    in.n -= have;

    // Sequences near a base (late, newer, restart), near zero (fresh) or near the top (wrap).
    uint32_t seq = 100000u + uint32_t(int32_t(int16_t(seq16)));
    if (op & 0x80) seq = seq16;
    if (op & 0x40) seq = 0xFFFFFFFFu - seq16;
    const uint64_t timestamp = (op & 0x20) ? uint64_t(seq) * 1000 : 0;

    kel::driver::BlockPushResult r;
    switch (op & 3) {
      case 0: {
        kel::driver::AudioSlice s;
        s.sequence = seq;
        s.first_channel = first;
        s.channels = channels;
        s.total_channels = total;
        s.frames = frames;
        s.flags = flags;
        s.timestamp_ns = timestamp;
        s.payload = have ? payload : nullptr;
        s.payload_bytes = have;
        r = a.push_slice(s);
        break;
      }
      case 1: {
        // The raw-pointer entry trusts its caller: hand it exactly channels x frames samples.
        const size_t need = size_t(channels) * frames;
        if (need > aligned.size()) continue;
        const size_t copy = have < need * sizeof(float) ? have : need * sizeof(float);
        if (a.holding_payloads()) {
          std::vector<float>& samples = held.emplace_back(need, 0.0f);
          if (copy != 0) std::memcpy(samples.data(), payload, copy);  // an empty vector may have no buffer
          r = a.push_slice(seq, first, channels, total, frames, flags, need ? samples.data() : nullptr, timestamp);
        } else {
          float* samples = aligned.data() + (aligned.size() - need);
          if (copy != 0) std::memcpy(samples, payload, copy);
          r = a.push_slice(seq, first, channels, total, frames, flags, need ? samples : nullptr, timestamp);
          if (copy != 0) std::memset(samples, 0, copy);
        }
        break;
      }
      case 2:
        if ((op & 0x10) == 0) {
          a.restart_at(seq);
        } else if (a.holding_payloads()) {
          a.release_payloads();
          held.clear();
        } else {
          a.hold_payloads();
        }
        continue;
      default:
        a.configure({first, channels, frames});
        continue;
    }
    check(a, r);
    kel::driver::BlockPushResult pending;
    if (a.take_pending(pending)) check(a, pending);
  }
  a.release_payloads();
  return 0;
}
