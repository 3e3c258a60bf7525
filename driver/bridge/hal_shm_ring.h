#pragma once
// The ring of interleaved float32 frames inside the HAL shared-memory object, as seen through one
// mapping: a 192-byte header (magic, capacity, 64-bit write and read positions on separate cache
// lines) followed by a 5,242,880-byte data area. One writer and one reader, possibly in different
// processes, move their own position with one release store after their copy. Everything read from
// the header is checked before it is used, since another process writes it: a capacity that does
// not fit the data area, positions further apart than the capacity, or a channel count whose
// frames do not fit are refused.
#include <cstddef>
#include <cstdint>
#include <string>

namespace kel {

class HALShmRing {
 public:
  static constexpr uint32_t kMagic = 0x53484D31u;  // bytes 0x31 0x4D 0x48 0x53 in memory
  static constexpr uint32_t kDefaultCapacity = 16384;
  static constexpr size_t kHeaderBytes = 192;
  static constexpr size_t kDataBytes = 5242880;
  static constexpr size_t kMappingBytes = kHeaderBytes + kDataBytes;  // 5,243,072
  static constexpr size_t kMagicOffset = 0;
  static constexpr size_t kCapacityOffset = 4;
  static constexpr size_t kWriteOffset = 64;
  static constexpr size_t kReadOffset = 128;
  static constexpr uint32_t kDataSamples = uint32_t(kDataBytes / sizeof(float));
  static constexpr uint32_t kMaxChannels = kDataSamples / kDefaultCapacity;  // 80

  HALShmRing() = default;

  // Writes a fresh header at region (192 bytes, 8-byte aligned): zeros, the magic and capacity,
  // positions 0.
  static void initialize(void* region, uint32_t capacity = kDefaultCapacity);
  // Checks the header of a region of size bytes: magic, a capacity of at least one frame of one
  // channel that fits the data area, and positions at most capacity apart. Fills capacity; false
  // with an error text otherwise.
  static bool validate_header(const void* region, size_t size, uint32_t& capacity, std::string* error = nullptr);

  // Uses the region (8-byte aligned, size bytes) once its header validates; false with an error text.
  bool attach(void* region, size_t size, std::string* error = nullptr);
  // Forgets the region; later reads and writes return 0.
  void detach();
  bool attached() const { return header_ != nullptr; }

  // The capacity in frames taken at attach (0 when detached).
  uint32_t capacity() const { return capacity_; }
  // The most channels whose capacity frames fit the data area (0 when detached).
  uint32_t max_channels() const { return capacity_ ? data_samples_ / capacity_ : 0; }

  // Writer: copies up to frame_count frames of channels interleaved samples into the ring; returns
  // the frames written, 0 when detached, full, channels is 0 or too many for the data area, or the
  // positions in the header are inconsistent. Never allocates, locks or blocks.
  uint32_t write_audio(const float* frames, uint32_t frame_count, uint32_t channels);
  // Reader: copies up to frame_count waiting frames out; returns the frames read, 0 in the same cases
  // (empty instead of full).
  uint32_t read_audio(float* out, uint32_t frame_count, uint32_t channels);

  // Positions as the header holds them now (0 when detached).
  uint64_t write_position() const;
  uint64_t read_position() const;

 private:
  bool channels_fit(uint32_t channels) const {
    return channels != 0 && capacity_ != 0 && channels <= data_samples_ / capacity_;
  }

  unsigned char* header_ = nullptr;
  float* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t data_samples_ = 0;
};

}  // namespace kel
