/*
 * Checks a ring of interleaved float frames that lives in a raw block of memory, from the header
 * bytes through wrap-around and refused input to a producer and a consumer running at once. Region
 * supplies the block and can overwrite header fields without going through the ring, which lets a
 * test start from any position or damage. The ring moves audio only while attached, and its two
 * positions are running 64-bit frame counts whose difference is the fill. Test data is computed
 * from frame numbers, so a reader can rebuild what it should have received.
 */
#include "driver/bridge/hal_shm_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_counter.h"

namespace kel {
namespace {

// 16384 frames; the header test below shows it as the bytes 00 40 00 00, low byte first.
constexpr uint32_t kCap = HALShmRing::kDefaultCapacity;

// A region the size of the shared object, 8-byte aligned, with a freshly stamped header.
class Region {
 public:
  // The mapping size is a multiple of 8 (5243072 / 8 = 655384), so the division loses no bytes.
  Region() : words_(HALShmRing::kMappingBytes / 8, 0) { HALShmRing::initialize(base()); }
  unsigned char* base() { return reinterpret_cast<unsigned char*>(words_.data()); }
  float* data() { return reinterpret_cast<float*>(base() + HALShmRing::kHeaderBytes); }
  // The setters store plain bytes with no synchronisation, so call them only while no other thread
  // uses the ring.
  void set_u32(size_t offset, uint32_t v) { std::memcpy(base() + offset, &v, 4); }
  void set_u64(size_t offset, uint64_t v) { std::memcpy(base() + offset, &v, 8); }
  uint64_t u64(size_t offset) {
    uint64_t v;
    std::memcpy(&v, base() + offset, 8);
    return v;
  }
  // Both values are total frames moved since the start, not offsets into the data: (16450, 16350)
  // means 100 frames waiting.
  void set_positions(uint64_t write, uint64_t read) {
    set_u64(HALShmRing::kWriteOffset, write);
    set_u64(HALShmRing::kReadOffset, read);
  }

 private:
  // 64-bit elements give the block the alignment the 64-bit positions need; a byte vector would
  // not promise it.
  std::vector<uint64_t> words_;
};

// Frames whose samples encode (frame number, channel), so order and placement can be checked.
std::vector<float> numbered(uint64_t first_frame, uint32_t frames, uint32_t channels) {
  // The frame number wraps at 100000 so that a float can still hold the channel part: just below
  // that value floats are about 0.008 apart, less than the 0.01 step. Frame 100002, channel 3
  // gives 2.03. The pattern repeats far later than one lap of 16384 frames, so stale data from an
  // earlier lap does not match.
  std::vector<float> v(size_t(frames) * channels);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[size_t(f) * channels + c] = float((first_frame + f) % 100000) + 0.01f * c;
  return v;
}

TEST(HALShmRing, HeaderIsLaidOutByteForByte) {
  Region region;
  region.set_u64(100, ~0ull);  // reserved bytes are cleared by initialize
  HALShmRing::initialize(region.base());
  const unsigned char expected_start[8] = {0x31, 0x4D, 0x48, 0x53, 0x00, 0x40, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(region.base(), expected_start, 8), 0);
  for (size_t i = 8; i < HALShmRing::kHeaderBytes; ++i) ASSERT_EQ(region.base()[i], 0) << i;

  HALShmRing ring;
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  // Three frames in and two out leave the positions different, so swapped position fields would
  // show.
  const std::vector<float> in = numbered(0, 3, 2);
  ASSERT_EQ(ring.write_audio(in.data(), 3, 2), 3u);
  std::vector<float> out(4);
  ASSERT_EQ(ring.read_audio(out.data(), 2, 2), 2u);
  const unsigned char write_pos[8] = {3, 0, 0, 0, 0, 0, 0, 0};
  const unsigned char read_pos[8] = {2, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(region.base() + 64, write_pos, 8), 0);
  EXPECT_EQ(std::memcmp(region.base() + 128, read_pos, 8), 0);
  EXPECT_EQ(std::memcmp(region.data(), in.data(), in.size() * 4), 0);  // data follows the header
  // 16384 frames x 80 channels x 4 bytes = 5242880 bytes of data, plus 192 bytes of header.
  EXPECT_EQ(HALShmRing::kMappingBytes, 5243072u);
}

TEST(HALShmRing, EmptyRingReadsNothingAndFullRingTakesNothing) {
  Region region;
  HALShmRing ring;
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  // The fill value shows whether an empty read touched the caller's buffer.
  std::vector<float> out(64, -7.0f);
  EXPECT_EQ(ring.read_audio(out.data(), 32, 2), 0u);
  EXPECT_EQ(out[0], -7.0f);

  // Full and empty both point at frame 0 of the data area; only the difference of the running
  // counts, 16384 against 0, tells them apart.
  region.set_positions(kCap, 0);
  const std::vector<float> in = numbered(0, 1, 2);
  EXPECT_EQ(ring.write_audio(in.data(), 1, 2), 0u);
  EXPECT_EQ(ring.write_position(), kCap);
}

TEST(HALShmRing, LargeWriteIntoEmptyRingTakesCapacity) {
  Region region;
  HALShmRing ring;
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  // More than fits: the call takes the first 16384 frames and reports that number, and the
  // remaining 3616 stay with the caller.
  const std::vector<float> in = numbered(0, 20000, 2);
  EXPECT_EQ(ring.write_audio(in.data(), 20000, 2), kCap);
  std::vector<float> out(size_t(20000) * 2);
  EXPECT_EQ(ring.read_audio(out.data(), 20000, 2), kCap);
  EXPECT_EQ(std::memcmp(out.data(), in.data(), size_t(kCap) * 2 * 4), 0);
}

TEST(HALShmRing, WriteAndReadWrapAtTheEndOfTheRing) {
  Region region;
  region.set_positions(16350, 16350);
  HALShmRing ring;
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  const std::vector<float> in = numbered(0, 100, 2);
  ASSERT_EQ(ring.write_audio(in.data(), 100, 2), 100u);
  // 34 frames at the end of the data area, 66 at its start.
  EXPECT_EQ(std::memcmp(region.data() + 16350 * 2, in.data(), 34 * 2 * 4), 0);
  EXPECT_EQ(std::memcmp(region.data(), in.data() + 34 * 2, 66 * 2 * 4), 0);
  std::vector<float> out(200);
  ASSERT_EQ(ring.read_audio(out.data(), 100, 2), 100u);
  EXPECT_EQ(out, in);
  // The position keeps counting past the capacity; it is not reduced to 66.
  EXPECT_EQ(ring.read_position(), 16450u);
}

TEST(HALShmRing, PositionsRunAcrossTwoToThe32WithoutAJump) {
  for (uint32_t channels : {1u, 2u, 3u, 7u, 80u}) {
    Region region;
    // Ten passes of 1500 frames cross 2^32 after 5000 frames, inside the fourth pass.
    const uint64_t start = (1ull << 32) - 5000;
    region.set_positions(start, start);
    HALShmRing ring;
    ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
    uint64_t written = start, read = start;
    for (int pass = 0; pass < 10; ++pass) {
      const std::vector<float> in = numbered(written, 1500, channels);
      ASSERT_EQ(ring.write_audio(in.data(), 1500, channels), 1500u);
      // The frame at position p sits at frame p mod capacity of the data area.
      EXPECT_EQ(region.data()[(written % kCap) * channels], in[0]) << channels;
      written += 1500;
      std::vector<float> out(in.size());
      ASSERT_EQ(ring.read_audio(out.data(), 1500, channels), 1500u);
      ASSERT_EQ(out, numbered(read, 1500, channels)) << channels << " pass " << pass;
      read += 1500;
    }
    // 2^32 is a multiple of 16384, so positions cut to 32 bits would still land on the right
    // frames. Only the stored values, here 2^32 + 10000, reveal a lost upper half.
    EXPECT_EQ(region.u64(HALShmRing::kWriteOffset), start + 15000);
    EXPECT_GT(region.u64(HALShmRing::kReadOffset), 1ull << 32);
  }
}

TEST(HALShmRing, ChannelCountsThatDoNotFitAreRefused) {
  Region region;
  HALShmRing ring;
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  // 5242880 data bytes / (16384 frames x 4 bytes) = 80.
  EXPECT_EQ(ring.max_channels(), 80u);
  const std::vector<float> in(size_t(81) * 4, 0.5f);
  std::vector<float> out(in.size());
  EXPECT_EQ(ring.write_audio(in.data(), 4, 81), 0u);
  EXPECT_EQ(ring.write_audio(in.data(), 4, 0), 0u);
  EXPECT_EQ(ring.write_audio(in.data(), 4, 80), 4u);
  EXPECT_EQ(ring.read_audio(out.data(), 4, 81), 0u);
  EXPECT_EQ(ring.read_audio(out.data(), 4, 0), 0u);
  EXPECT_EQ(ring.read_audio(out.data(), 4, 80), 4u);

  // A smaller capacity found in the header allows more channels, never more samples.
  Region small;
  small.set_u32(HALShmRing::kCapacityOffset, 8192);
  HALShmRing wide;
  ASSERT_TRUE(wide.attach(small.base(), HALShmRing::kMappingBytes));
  // Half the frames leave room for twice the channels: 5242880 / (8192 x 4) = 160.
  EXPECT_EQ(wide.max_channels(), 160u);
  const std::vector<float> many(size_t(161) * 2, 0.25f);
  EXPECT_EQ(wide.write_audio(many.data(), 2, 161), 0u);
  EXPECT_EQ(wide.write_audio(many.data(), 2, 160), 2u);
}

// Header fields planted in a region, and whether both validate_header and attach must accept them.
struct HeaderCase {
  const char* what;
  uint32_t magic;
  uint32_t capacity;
  uint64_t write;
  uint64_t read;
  bool valid;
};

TEST(HALShmRing, HeaderFromAnotherProcessIsValidated) {
  // Most refused cases sit one step past an accepted one. 1310720 one-channel frames fill the
  // 5242880 data bytes exactly and one more does not fit; a fill of 16384 is a full ring and 16385
  // is impossible. The wrong magic is the stored word with its bytes in reverse order.
  const HeaderCase cases[] = {
      {"fresh", HALShmRing::kMagic, kCap, 0, 0, true},
      {"wrong magic", 0x314D4853u, kCap, 0, 0, false},
      {"zero capacity", HALShmRing::kMagic, 0, 0, 0, false},
      {"largest capacity for one channel", HALShmRing::kMagic, 1310720, 0, 0, true},
      {"capacity beyond the data area", HALShmRing::kMagic, 1310721, 0, 0, false},
      {"capacity 2^32 - 1", HALShmRing::kMagic, 0xFFFFFFFFu, 0, 0, false},
      {"full ring", HALShmRing::kMagic, kCap, kCap + 5, 5, true},
      {"positions apart by more than capacity", HALShmRing::kMagic, kCap, kCap + 6, 5, false},
      {"read ahead of write", HALShmRing::kMagic, kCap, 5, 6, false},
      {"across 2^32", HALShmRing::kMagic, kCap, (1ull << 32) + 10, (1ull << 32) - 10, true},
  };
  for (const HeaderCase& c : cases) {
    Region region;
    region.set_u32(HALShmRing::kMagicOffset, c.magic);
    region.set_u32(HALShmRing::kCapacityOffset, c.capacity);
    region.set_positions(c.write, c.read);
    // Starts at a value no case uses, so a refusal has to write the 0 expected below.
    uint32_t capacity = 99;
    std::string error;
    EXPECT_EQ(HALShmRing::validate_header(region.base(), HALShmRing::kMappingBytes, capacity, &error), c.valid)
        << c.what;
    EXPECT_EQ(capacity, c.valid ? c.capacity : 0u) << c.what;
    EXPECT_EQ(error.empty(), c.valid) << c.what;
    HALShmRing ring;
    EXPECT_EQ(ring.attach(region.base(), HALShmRing::kMappingBytes), c.valid) << c.what;
    EXPECT_EQ(ring.attached(), c.valid) << c.what;
  }
  Region region;
  uint32_t capacity = 0;
  EXPECT_FALSE(HALShmRing::validate_header(region.base(), 100, capacity));
  // Four bytes in, the start is no longer 8-byte aligned; the size shrinks by 8 so that the range
  // stays inside the region.
  EXPECT_FALSE(HALShmRing::validate_header(region.base() + 4, HALShmRing::kMappingBytes - 8, capacity));
  EXPECT_FALSE(HALShmRing::validate_header(nullptr, HALShmRing::kMappingBytes, capacity));
  // A shorter region holds fewer frames: the capacity must fit what is there.
  EXPECT_FALSE(HALShmRing::validate_header(region.base(), HALShmRing::kHeaderBytes + 4 * 16383, capacity));
  // Room for exactly 16384 one-channel frames; the line above is one float short.
  EXPECT_TRUE(HALShmRing::validate_header(region.base(), HALShmRing::kHeaderBytes + 4 * 16384, capacity));
}

TEST(HALShmRing, PositionsCorruptedAfterAttachMoveNothing) {
  Region region;
  HALShmRing ring;
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  region.set_positions(kCap + 100, 50);  // 16434 frames "waiting": impossible
  // Large enough for the whole impossible fill, so a ring that believed the positions would fail
  // the test rather than overrun the buffer.
  std::vector<float> buf(size_t(kCap + 100) * 2);
  EXPECT_EQ(ring.read_audio(buf.data(), kCap + 100, 2), 0u);
  EXPECT_EQ(ring.write_audio(buf.data(), 10, 2), 0u);
  region.set_positions(50, 51);  // reader ahead of the writer
  EXPECT_EQ(ring.read_audio(buf.data(), 10, 2), 0u);
  EXPECT_EQ(ring.write_audio(buf.data(), 10, 2), 0u);
  // A refused call leaves the positions as it found them and does not repair them.
  EXPECT_EQ(region.u64(HALShmRing::kWriteOffset), 50u);
  EXPECT_EQ(region.u64(HALShmRing::kReadOffset), 51u);
  // The capacity was taken once at attach: a later change in the header is not followed.
  region.set_u32(HALShmRing::kCapacityOffset, 0xFFFFFFFFu);
  region.set_positions(0, 0);
  // Had the new header value been followed, all 16484 frames would have been taken.
  EXPECT_EQ(ring.write_audio(buf.data(), kCap + 100, 2), kCap);
}

TEST(HALShmRing, DetachedRingMovesNothing) {
  Region region;
  HALShmRing ring;
  float sample[2] = {1, 2};
  EXPECT_EQ(ring.write_audio(sample, 1, 2), 0u);
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  // Detaching only makes the ring let go; the region still owns the memory, so its header can be
  // read below.
  ring.detach();
  EXPECT_EQ(ring.write_audio(sample, 1, 2), 0u);
  EXPECT_EQ(ring.read_audio(sample, 1, 2), 0u);
  EXPECT_EQ(region.u64(HALShmRing::kWriteOffset), 0u);
}

TEST(HALShmRing, ReadAndWriteDoNotAllocate) {
  Region region;
  HALShmRing ring;
  ASSERT_TRUE(ring.attach(region.base(), HALShmRing::kMappingBytes));
  const std::vector<float> in = numbered(0, 512, 64);
  std::vector<float> out(in.size());
  // Counting starts after the buffers exist, so only the ring's own calls can add to it.
  kel::test::AllocationCounter counter;
  for (int i = 0; i < 100; ++i) {
    ring.write_audio(in.data(), 512, 64);
    ring.read_audio(out.data(), 512, 64);
  }
  EXPECT_EQ(counter.count(), 0u);
}

TEST(HALShmRing, ConcurrentProducerAndConsumerKeepFramesInOrder) {
  Region region;
  region.set_positions((1ull << 32) - 20000, (1ull << 32) - 20000);
  // Two ring objects on one block share nothing but the memory, as two processes would.
  HALShmRing writer, reader;
  ASSERT_TRUE(writer.attach(region.base(), HALShmRing::kMappingBytes));
  ASSERT_TRUE(reader.attach(region.base(), HALShmRing::kMappingBytes));
  constexpr uint32_t kChannels = 3;
  constexpr uint64_t kTotal = 300000;
  std::thread producer([&] {
    uint64_t sent = 0;
    std::vector<float> block;
    while (sent < kTotal) {
      // Sizes run from 1 to 777 and depend on how much was accepted so far. After a partial write,
      // sent grows only by the accepted part, so the next block is built again from the first
      // frame not taken.
      const uint32_t want = uint32_t(std::min<uint64_t>(1 + sent % 777, kTotal - sent));
      block = numbered(sent, want, kChannels);
      const uint32_t n = writer.write_audio(block.data(), want, kChannels);
      sent += n;
      if (n == 0) std::this_thread::yield();
    }
  });
  uint64_t got = 0;
  bool in_order = true;
  std::vector<float> out(size_t(1000) * kChannels);
  while (got < kTotal) {
    // At most 999 frames, within the 1000 that out can hold.
    const uint32_t n = reader.read_audio(out.data(), 1 + uint32_t(got % 999), kChannels);
    if (n == 0) {
      std::this_thread::yield();
      continue;
    }
    const std::vector<float> expected = numbered(got, n, kChannels);
    // Collected in a flag because a fatal assertion here would leave the test with the producer
    // still joinable, and destroying such a thread ends the process.
    in_order = in_order && std::equal(expected.begin(), expected.end(), out.begin());
    got += n;
  }
  producer.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(reader.read_position(), (1ull << 32) - 20000 + kTotal);
}

}  // namespace
}  // namespace kel
