#pragma once
// A single-producer, single-consumer ring of float samples. The producer (the IO thread) never
// blocks or allocates: what does not fit is refused whole.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace kel::halhost {

class SampleRing {
 public:
  // A ring holding at least capacity samples (rounded up to a power of two).
  explicit SampleRing(size_t capacity);

  // Producer: appends frames of src_channels interleaved samples as frames of dst_channels
  // (extra source channels dropped, missing ones silent); false and nothing written when they do
  // not all fit.
  bool push_frames(const float* src, uint32_t frames, uint32_t src_channels, uint32_t dst_channels);
  // Consumer: moves up to max samples into out; returns how many.
  size_t pop(float* out, size_t max);
  // Samples waiting for the consumer.
  size_t readable() const;
  size_t capacity() const { return mask_ + 1; }

 private:
  std::unique_ptr<float[]> data_;
  size_t mask_;
  alignas(64) std::atomic<uint64_t> head_{0};  // written by the producer
  alignas(64) std::atomic<uint64_t> tail_{0};  // written by the consumer
};

}  // namespace kel::halhost
