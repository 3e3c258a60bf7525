#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "driver/stagebox/decoded_packet.h"
#include "driver/stagebox/stagebox_input_playout.h"
#include "tests/driver/stagebox/playout_test_packet.h"

namespace {

using kel::driver::StageboxInputPlayout;
using kel::net::DecodedPacket;

constexpr uint16_t kScriptChannels = 6;
constexpr uint16_t kScriptFrames = 16;
constexpr uint16_t kScriptSlice = 2;

// The datagrams a box sends, each with samples of its own that tell sequence, channel and frame apart.
class DatagramScript {
 public:
  // One slice of block sequence; total is the block's channel count as the datagram states it.
  DatagramScript& slice(uint32_t sequence, uint16_t first, uint16_t total = kScriptChannels) {
    std::vector<float> samples(size_t(kScriptSlice) * kScriptFrames);
    for (uint32_t f = 0; f < kScriptFrames; ++f)
      for (uint32_t k = 0; k < kScriptSlice; ++k)
        samples[size_t(f) * kScriptSlice + k] = float(sequence % 1000) + float(first + k) * 1e-2f + float(f) * 1e-4f;
    packets_.push_back(kel::test::packet(sequence, kScriptSlice, total, kScriptFrames, first, samples));
    storage_.push_back(std::move(samples));  // the buffer moves with the vector, the pointer stays good
    return *this;
  }
  // Every slice of block sequence, in order.
  DatagramScript& block(uint32_t sequence) {
    for (uint16_t first = 0; first < kScriptChannels; first += kScriptSlice) slice(sequence, first);
    return *this;
  }
  const std::vector<DecodedPacket>& packets() const { return packets_; }

 private:
  std::vector<std::vector<float>> storage_;
  std::vector<DecodedPacket> packets_;
};

// In-order blocks, a missing slice, two lost blocks, a repeat, a step back, a stray far ahead, a
// datagram of another channel count and a reordered block.
DatagramScript mixed_stream() {
  DatagramScript s;
  s.block(100).block(101);
  s.slice(102, 0).slice(102, 4);
  s.block(103).block(106);
  s.slice(106, 0).slice(101, 2).slice(606, 0).slice(107, 0, 4);
  s.block(107);
  s.slice(108, 4).slice(108, 0).slice(108, 2);
  for (uint32_t seq = 109; seq < 116; ++seq) s.block(seq);
  return s;
}

// What the ring and the receive side hold after a run, for comparing two runs.
struct PlayoutState {
  std::vector<float> ring;
  uint64_t write_position = 0;
  uint64_t rx_busy_drops = 0;
  uint64_t configure_generation = 0;
  uint64_t stray_drops = 0;
  uint32_t last_block_sequence = 0;
  bool have_last_block = false;
  std::vector<size_t> wrote_per_batch;

  bool operator==(const PlayoutState&) const = default;
};

PlayoutState state_of(StageboxInputPlayout& p, std::vector<size_t> wrote_per_batch) {
  PlayoutState s;
  s.write_position = p.ring().write_position();
  s.rx_busy_drops = p.counters().rx_busy_drops.load();
  s.configure_generation = p.configure_generation();
  s.stray_drops = p.receiver().stray_drops();
  s.last_block_sequence = p.receiver().last_block_sequence();
  s.have_last_block = p.receiver().have_last_block();
  s.wrote_per_batch = std::move(wrote_per_batch);
  // Both sides are idle: the test drains the ring as the IO thread would.
  auto& ring = const_cast<kel::driver::PlayoutRing&>(p.ring());
  s.ring.resize(size_t(ring.level_frames()) * ring.frame_width());
  s.ring.resize(size_t(ring.read_frames(s.ring.data(), ring.level_frames())) * ring.frame_width());
  return s;
}

struct BatchCase {
  const char* name;
  std::vector<size_t> batch_sizes;  // repeated until the script is used up
  int busy_batch;                   // the batch that finds a configure holding the lock (-1: none)
  int resync_batch;                 // the batch before which the stream is resynced (-1: none)
};

// Runs the script batch by batch: one playout takes each batch datagram by datagram, the other in one
// push; a busy batch finds a configure holding the receive lock on both.
void run_both(const BatchCase& c, PlayoutState* one_by_one, PlayoutState* batched) {
  DatagramScript script = mixed_stream();
  const std::vector<DecodedPacket>& packets = script.packets();
  StageboxInputPlayout single(kScriptChannels, kScriptFrames, 1500);
  StageboxInputPlayout batch(kScriptChannels, kScriptFrames, 1500);
  std::vector<size_t> single_wrote, batch_wrote;
  size_t at = 0;
  for (int index = 0; at < packets.size(); ++index) {
    const size_t n = std::min(c.batch_sizes[size_t(index) % c.batch_sizes.size()], packets.size() - at);
    if (index == c.resync_batch) {
      single.rx_resync();
      batch.rx_resync();
    }
    const bool busy = index == c.busy_batch;
    for (StageboxInputPlayout* p : {&single, &batch}) {
      if (!busy) continue;
      p->receive_lock().lock();
      p->configure_locked(kScriptChannels, kScriptFrames, 1500, kScriptSlice);
    }
    if (busy) {
      // A resync asked for during the configure waits for the next datagram that gets in.
      single.rx_resync();
      batch.rx_resync();
    }
    size_t wrote = 0;
    for (size_t i = 0; i < n; ++i) wrote += single.push_packet(packets[at + i]) ? 1 : 0;
    single_wrote.push_back(wrote);
    batch_wrote.push_back(batch.push_packets(packets.data() + at, n));
    if (busy) {
      single.receive_lock().unlock();
      batch.receive_lock().unlock();
    }
    at += n;
  }
  *one_by_one = state_of(single, std::move(single_wrote));
  *batched = state_of(batch, std::move(batch_wrote));
}

TEST(PlayoutBatchPush, ABatchPushLeavesWhatTheSameDatagramsOneByOneLeave) {
  const BatchCase cases[] = {
      {"one at a time", {1}, -1, -1},
      {"receive batches of eight", {8}, -1, -1},
      {"uneven batches", {3, 1, 8, 2, 5}, -1, -1},
      {"whole stream at once", {1000}, -1, -1},
      {"a batch during a configure", {4, 7, 3}, 2, -1},
      {"the first batch during a configure", {5}, 0, -1},
      {"a resync between batches", {3, 8}, -1, 4},
      {"a resync and a configure", {6, 2}, 3, 5},
  };
  for (const BatchCase& c : cases) {
    PlayoutState one_by_one, batched;
    run_both(c, &one_by_one, &batched);
    EXPECT_EQ(batched.ring, one_by_one.ring) << c.name;
    EXPECT_EQ(batched.write_position, one_by_one.write_position) << c.name;
    EXPECT_EQ(batched.rx_busy_drops, one_by_one.rx_busy_drops) << c.name;
    EXPECT_EQ(batched.configure_generation, one_by_one.configure_generation) << c.name;
    EXPECT_EQ(batched.stray_drops, one_by_one.stray_drops) << c.name;
    EXPECT_EQ(batched.last_block_sequence, one_by_one.last_block_sequence) << c.name;
    EXPECT_EQ(batched.have_last_block, one_by_one.have_last_block) << c.name;
    EXPECT_EQ(batched.wrote_per_batch, one_by_one.wrote_per_batch) << c.name;
    EXPECT_FALSE(one_by_one.ring.empty()) << c.name;
  }
}

// The receive thread reuses its buffers for the next batch: once a batch push returns, nothing of the
// batch may be read again, even by a block whose slices straddle two batches.
TEST(PlayoutBatchPush, ABatchsSamplesAreNotReadAfterThePushReturns) {
  DatagramScript script = mixed_stream();
  const std::vector<DecodedPacket>& packets = script.packets();
  for (const size_t size : {size_t(1), size_t(2), size_t(4), size_t(5), size_t(16)}) {
    StageboxInputPlayout single(kScriptChannels, kScriptFrames, 1500);
    StageboxInputPlayout batch(kScriptChannels, kScriptFrames, 1500);
    std::vector<DecodedPacket> copies;
    std::vector<std::vector<float>> slots;
    for (size_t at = 0; at < packets.size(); at += size) {
      const size_t n = std::min(size, packets.size() - at);
      copies.assign(packets.begin() + long(at), packets.begin() + long(at + n));
      slots.resize(n);
      for (size_t i = 0; i < n; ++i) {
        slots[i].assign(packets[at + i].samples, packets[at + i].samples + packets[at + i].sample_count);
        copies[i].samples = slots[i].data();
        single.push_packet(packets[at + i]);
      }
      batch.push_packets(copies.data(), n);
      for (std::vector<float>& slot : slots) std::fill(slot.begin(), slot.end(), 1234.5f);
    }
    const PlayoutState want = state_of(single, {});
    const PlayoutState got = state_of(batch, {});
    EXPECT_EQ(got.ring, want.ring) << "batches of " << size;
    EXPECT_FALSE(want.ring.empty()) << "batches of " << size;
  }
}

TEST(PlayoutBatchPush, ABatchFindingTheLockHeldCountsEveryDatagramAsABusyDrop) {
  DatagramScript script;
  script.block(100).block(101);
  const std::vector<DecodedPacket>& packets = script.packets();
  StageboxInputPlayout p(kScriptChannels, kScriptFrames, 1500);
  p.receive_lock().lock();
  EXPECT_EQ(p.push_packets(packets.data(), packets.size()), 0u);
  p.receive_lock().unlock();
  EXPECT_EQ(p.counters().rx_busy_drops.load(), packets.size());
  EXPECT_EQ(p.fill_frames(), 0u);
  EXPECT_EQ(p.push_packets(packets.data(), 0), 0u);
  EXPECT_EQ(p.counters().rx_busy_drops.load(), packets.size());
  EXPECT_EQ(p.push_packets(packets.data(), packets.size()), 2u);
  EXPECT_EQ(p.fill_frames(), 2u * kScriptFrames);
}

}  // namespace
