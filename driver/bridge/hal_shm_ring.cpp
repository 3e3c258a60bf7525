/*
 * Moves interleaved float frames through a ring in a memory region that two processes can share.
 * Attaching checks the header and keeps private copies of the capacity and data size, so later
 * bounds do not depend on those header fields again. Both positions count frames: their difference
 * is the fill level, and their remainder by the capacity is the place in the ring. Each side
 * copies first and then moves its own position with a release store, which the other side reads
 * with acquire.
 */
#include "driver/bridge/hal_shm_ring.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

namespace kel {
namespace {

static_assert(std::endian::native == std::endian::little, "the shared header is little-endian");
// An atomic built on a lock would guard only one process, since the lock would not lie in the
// shared region.
static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "positions are shared between processes");

uint32_t load_u32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// atomic_ref needs 8-byte alignment; offsets 64 and 128 keep it as long as the region itself is
// aligned, which validate_header checks.
std::atomic_ref<uint64_t> position_at(unsigned char* header, size_t offset) {
  return std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(header + offset));
}

uint64_t load_position(const unsigned char* header, size_t offset, std::memory_order order) {
  return position_at(const_cast<unsigned char*>(header), offset).load(order);
}

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

// Copies count samples between the ring (starting at sample offset, wrapping at total) and a flat
// buffer.
void copy_in(float* ring, size_t total, size_t offset, const float* src, size_t count) {
  // With 8 samples in total and offset 6, room is 2: a 4-sample copy puts 2 at the end and 2 at
  // the start. count must not exceed total.
  const size_t room = total - offset;
  if (count > room) {
    std::memcpy(ring + offset, src, room * sizeof(float));
    std::memcpy(ring, src + room, (count - room) * sizeof(float));
  } else {
    std::memcpy(ring + offset, src, count * sizeof(float));
  }
}

void copy_out(const float* ring, size_t total, size_t offset, float* dst, size_t count) {
  const size_t room = total - offset;
  if (count > room) {
    std::memcpy(dst, ring + offset, room * sizeof(float));
    std::memcpy(dst + room, ring, (count - room) * sizeof(float));
  } else {
    std::memcpy(dst, ring + offset, count * sizeof(float));
  }
}

}  // namespace

void HALShmRing::initialize(void* region, uint32_t capacity) {
  auto* header = static_cast<unsigned char*>(region);
  // Zeroing also sets both positions to 0. The data area is left as it is, since with equal
  // positions no frame in it counts as readable.
  std::memset(header, 0, kHeaderBytes);
  const uint32_t magic = kMagic;
  std::memcpy(header + kMagicOffset, &magic, sizeof magic);
  std::memcpy(header + kCapacityOffset, &capacity, sizeof capacity);
}

bool HALShmRing::validate_header(const void* region, size_t size, uint32_t& capacity, std::string* error) {
  capacity = 0;
  if (!region || size < kHeaderBytes + sizeof(float)) return fail(error, "shared memory region too small");
  if (reinterpret_cast<uintptr_t>(region) % alignof(uint64_t) != 0)
    return fail(error, "shared memory region is not 8-byte aligned");
  const auto* header = static_cast<const unsigned char*>(region);
  if (load_u32(header + kMagicOffset) != kMagic) return fail(error, "shared memory ring has no SHM1 magic");
  const uint32_t cap = load_u32(header + kCapacityOffset);
  // Bytes past kDataBytes are not counted even in a larger region. A full-size one gives 5242880 /
  // 4 = 1310720 samples.
  const size_t samples = std::min(size - kHeaderBytes, kDataBytes) / sizeof(float);
  if (cap == 0 || cap > samples) return fail(error, "shared memory ring capacity does not fit the mapping");
  const uint64_t w = load_position(header, kWriteOffset, std::memory_order_acquire);
  const uint64_t r = load_position(header, kReadOffset, std::memory_order_acquire);
  // Unsigned subtraction also catches a read position ahead of the write position: 5 - 6 wraps to
  // a huge value.
  if (w - r > cap) return fail(error, "shared memory ring positions are further apart than its capacity");
  capacity = cap;
  return true;
}

bool HALShmRing::attach(void* region, size_t size, std::string* error) {
  // An earlier region is let go first, so a failed attach leaves the ring detached.
  detach();
  uint32_t cap = 0;
  if (!validate_header(region, size, cap, error)) return false;
  header_ = static_cast<unsigned char*>(region);
  data_ = reinterpret_cast<float*>(header_ + kHeaderBytes);
  capacity_ = cap;
  data_samples_ = uint32_t(std::min(size - kHeaderBytes, kDataBytes) / sizeof(float));
  return true;
}

void HALShmRing::detach() {
  header_ = nullptr;
  data_ = nullptr;
  capacity_ = 0;
  data_samples_ = 0;
}

uint32_t HALShmRing::write_audio(const float* frames, uint32_t frame_count, uint32_t channels) {
  if (!header_ || !data_ || !frames || frame_count == 0 || !channels_fit(channels)) return 0;
  auto write = position_at(header_, kWriteOffset);
  // Relaxed is enough for the writer's own position, which the single writer alone moves; the
  // acquire on the reader's position ensures its copy out of the freed frames has finished.
  const uint64_t w = write.load(std::memory_order_relaxed);
  const uint64_t r = position_at(header_, kReadOffset).load(std::memory_order_acquire);
  const uint64_t used = w - r;
  if (used >= capacity_) return 0;  // full, or positions that cannot be trusted
  const uint32_t n = uint32_t(std::min<uint64_t>(frame_count, capacity_ - used));
  // Offsets depend on channels, so both sides must pass the same count. With capacity 16384 and 2
  // channels, total is 32768 samples and position 16385 starts at sample 2.
  const size_t total = size_t(capacity_) * channels;
  copy_in(data_, total, size_t(w % capacity_) * channels, frames, size_t(n) * channels);
  write.store(w + n, std::memory_order_release);
  return n;
}

uint32_t HALShmRing::read_audio(float* out, uint32_t frame_count, uint32_t channels) {
  if (!header_ || !data_ || !out || frame_count == 0 || !channels_fit(channels)) return 0;
  auto read = position_at(header_, kReadOffset);
  const uint64_t r = read.load(std::memory_order_relaxed);
  const uint64_t w = position_at(header_, kWriteOffset).load(std::memory_order_acquire);
  const uint64_t available = w - r;
  if (available == 0 || available > capacity_) return 0;  // empty, or positions that cannot be trusted
  const uint32_t n = uint32_t(std::min<uint64_t>(frame_count, available));
  const size_t total = size_t(capacity_) * channels;
  copy_out(data_, total, size_t(r % capacity_) * channels, out, size_t(n) * channels);
  // This hands the frames back to the writer, so it must follow copy_out; any earlier and they
  // could be overwritten during the copy.
  read.store(r + n, std::memory_order_release);
  return n;
}

uint64_t HALShmRing::write_position() const {
  return header_ ? load_position(header_, kWriteOffset, std::memory_order_acquire) : 0;
}

uint64_t HALShmRing::read_position() const {
  return header_ ? load_position(header_, kReadOffset, std::memory_order_acquire) : 0;
}

}  // namespace kel
