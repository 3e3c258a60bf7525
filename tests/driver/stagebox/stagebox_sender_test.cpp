// The send side of a stagebox transport, one transmit turn at a time: the ring, packets and their
// datagrams, gap concealment, drops, the transmit clock, flushes and control records that wait for a retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/telemetry/telemetry_snapshot.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/stagebox/transport_test_helpers.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver::stagebox_sender_test {
namespace {

using namespace test;

// Without a start() the call reports zero frames accepted rather than queueing them for later.
TEST(StageboxSender, WriteBeforeStartAcceptsNothing) {
  ManualRig rig;
  auto t = rig.make();
  auto block = frames_of(32, 14);
  EXPECT_EQ(t->write_frames(block.data(), 32, 14), 0u);
}

TEST(StageboxSender, PacketOfQueuedFramesLeavesAsFrameMajorSlices) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  // The copy is taken first because write_frames gets a mutable pointer and may change the
  // caller's samples in place, as it does when a block fades in after a gap.
  const auto original = block;
  ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
  // The turn that sends a packet returns kNone. The second turn at the end of the test finds
  // nothing left to send and returns kIdle.
  EXPECT_EQ(t->sender().turn(), StageboxSender::Wait::kNone);
  const auto audio = only_audio(capture.take());
  ASSERT_EQ(audio.size(), 2u) << "8 + 6 channels of 32 frames at MTU 1500";
  AudioDatagram a;
  ASSERT_EQ(parse_audio_datagram(audio[1].bytes.data(), audio[1].bytes.size(), &a), AudioParseStatus::Ok);
  // The second datagram carries channels 8 to 13. It still states the full count of 14 and the
  // packet's own sequence 0, because sequence numbers count packets and not slices.
  EXPECT_EQ(a.header.first_channel, 8);
  EXPECT_EQ(a.header.channels, 6);
  EXPECT_EQ(a.header.total_channels, 14);
  EXPECT_EQ(a.header.frames, 32);
  EXPECT_EQ(a.header.sample_rate, 48000u);
  EXPECT_EQ(a.header.sequence, 0u);
  EXPECT_EQ(a.header.flags, FLAG_FRAME_MAJOR);
  EXPECT_EQ(audio[0].address, kTransportBox);
  EXPECT_EQ(audio[0].port, 6138);
  EXPECT_EQ(audio[0].ifindex, 3u);
  EXPECT_EQ(reassemble(audio, 14, 32), original);
  EXPECT_EQ(t->sender().counters().datagrams_sent, 2u);
  EXPECT_EQ(t->sender().turn(), StageboxSender::Wait::kIdle);
}

TEST(StageboxSender, MediaTimeModeStampsAndGatedModeHoldsAudioBack) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  TransmitClockSource clock;
  clock.timestamp_mode = 2;
  // Captureless lambdas serve here because the clock source holds plain function pointers that are
  // handed a context pointer.
  clock.media_time = [](void*) -> uint64_t { return 123456789; };
  t->sender().set_transmit_clock(clock);
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->sender().turn();
  auto audio = only_audio(capture.take());
  ASSERT_FALSE(audio.empty());
  AudioDatagram a;
  ASSERT_EQ(parse_audio_datagram(audio[0].bytes.data(), audio[0].bytes.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.header.timestamp_ns, 123456789u);
  EXPECT_EQ(a.header.flags, FLAG_FRAME_MAJOR | FLAG_MEDIA_TIME);

  // Mode 1 with a clock that reports not ready is the gated case. The media_time callback stays
  // set from the first half, so the mode and clock_ready are what make the difference.
  clock.timestamp_mode = 1;
  clock.clock_ready = [](void*) { return false; };
  t->sender().set_transmit_clock(clock);
  t->write_frames(block.data(), 32, 14);
  // A second passes on the manual clock so that an echo request is due in the gated turn. Finding
  // control record 13 last in the capture shows that the gate holds back audio and not the whole
  // turn.
  rig.clock->advance_ms(1000);
  EXPECT_EQ(t->sender().turn(), StageboxSender::Wait::kGated);
  const auto sent = capture.take();
  EXPECT_TRUE(only_audio(sent).empty());
  EXPECT_TRUE(!sent.empty() && is_control(sent.back(), 13)) << "echo requests still go out";
}

// A request to send what is written is answered by the first turn after it that may drain the
// ring (the owner's turns here, on a thread of their own); a gated turn sends no audio and does not
// answer, and without turns or while stopped the request ends by its time limit or at once.
TEST(StageboxSender, SendingWhatIsWrittenIsAnsweredOnlyByATurnThatDrains) {
  struct Case {
    const char* name;
    bool started;
    bool turns;
    bool gated;
    bool answered;
  };
  const Case cases[] = {
      {"stopped", false, false, false, false},
      {"no turns", true, false, false, false},
      {"gated turns", true, true, true, false},
      {"draining turns", true, true, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ManualRig rig = lan_rig();
    auto t = rig.make();
    SendCapture capture;
    if (k.started) {
      ASSERT_TRUE(t->start(48000, 256));
    }
    if (k.gated) {
      TransmitClockSource clock;
      clock.timestamp_mode = 1;
      clock.clock_ready = [](void*) { return false; };
      t->sender().set_transmit_clock(clock);
    }
    auto block = frames_of(32, 14);
    // Frames are queued only on a started transport, since a stopped one would accept none and the
    // assertion would fail.
    if (k.started) {
      ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
    }
    std::atomic<bool> quit{false};
    std::thread turns;
    // send_written_output blocks the calling thread, so the turns that answer it must run on
    // another one. In the first two cases no thread is started and nothing can answer.
    if (k.turns) {
      turns = std::thread([&] {
        while (!quit.load()) {
          t->sender().turn();
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    // The two limits keep the test quick and steady. An answered request returns as soon as a turn
    // drains the ring, so 2 s is only a ceiling for a slow machine, while the cases that must wait
    // in vain give up after 20 ms.
    EXPECT_EQ(t->send_written_output(k.answered ? 2'000'000'000 : 20'000'000), k.answered);
    // The turn thread uses the transport and the quit flag by reference. It must be joined before
    // the capture is read and before either goes out of scope, and destroying a joinable
    // std::thread would end the process.
    quit.store(true);
    if (turns.joinable()) turns.join();
    const size_t audio = only_audio(capture.take()).size();
    EXPECT_EQ(audio, k.answered ? 2u : 0u) << "8 + 6 channels of 32 frames at MTU 1500";
    EXPECT_EQ(t->sender().counters().datagrams_sent, audio);
  }
}

TEST(StageboxSender, ChannelCountChangeResetsTheRingInsteadOfReframing) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(64);
  auto block = frames_of(32, 14);
  ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
  // The generation is read after the first write, so the difference of one below belongs to the
  // change from 14 to 16 channels alone.
  const uint64_t g = t->sender().ring().generation();
  auto wide = frames_of(32, 16);
  ASSERT_EQ(t->write_frames(wide.data(), 32, 16), 32u);
  EXPECT_EQ(t->sender().ring().generation(), g + 1);
  EXPECT_EQ(t->sender().ring().channels(), 16u);
  // 32 frames of 16 channels are 512 samples. Had the earlier 32 x 14 = 448 samples been kept, the
  // fill would be 960, and they would be read with the wrong frame length.
  EXPECT_EQ(t->sender().ring().fill_samples(), 32u * 16u) << "the 14-channel frames were dropped, not re-framed";
}

// The largest geometry a box may announce, at each rate: every output frame of every IO buffer
// leaves, whether the transmit thread takes each buffer as it comes or two at once.
TEST(StageboxSender, EveryOutputFrameLeavesAtTheLargestGeometry) {
  struct Case {
    uint32_t rate;
    uint16_t outputs;
    uint32_t buffer_frames;
    int buffers_per_turn;
  };
  const Case cases[] = {
      {.rate = 44100, .outputs = 64, .buffer_frames = 2048, .buffers_per_turn = 1},
      {.rate = 48000, .outputs = 64, .buffer_frames = 2048, .buffers_per_turn = 2},
      {.rate = 88200, .outputs = 64, .buffer_frames = 2048, .buffers_per_turn = 1},
      {.rate = 96000, .outputs = 64, .buffer_frames = 2048, .buffers_per_turn = 2},
      {.rate = 192000, .outputs = 64, .buffer_frames = 2048, .buffers_per_turn = 2},
      {.rate = 48000, .outputs = 40, .buffer_frames = 2048, .buffers_per_turn = 2},
      {.rate = 48000, .outputs = 64, .buffer_frames = 1024, .buffers_per_turn = 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.rate) + " Hz, " + std::to_string(k.outputs) + " x " +
                 std::to_string(k.buffer_frames));
    ManualRig rig = lan_rig();
    auto t = rig.make();
    ASSERT_TRUE(t->start(k.rate, k.buffer_frames));
    StageboxGeometry g;
    g.rate = k.rate;
    g.inputs = 18;
    g.outputs = k.outputs;
    // The geometry gives the ring its channel count before any audio is written. Otherwise the
    // first write would change the count itself and reset the ring.
    t->apply_geometry(g);
    ASSERT_EQ(t->sender().ring().channels(), k.outputs);
    t->set_packet_frames(64);
    t->set_host_buffer_frames(k.buffer_frames);
    SendCapture capture;
    const auto block = frames_of(k.buffer_frames, k.outputs);
    const int cycles = 8;
    uint64_t written = 0;
    uint64_t samples_sent = 0;
    uint32_t next_sequence = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      // Each cycle writes a fresh copy, because write_frames may alter the buffer it is given.
      auto copy = block;
      written += t->write_frames(copy.data(), k.buffer_frames, k.outputs);
      // With two buffers per turn only every second cycle drains, so the ring must hold both: 2 x
      // 2048 x 64 = 262144 samples at the largest. Eight cycles divide evenly by one and by two,
      // so the last cycle drains in each case.
      if ((cycle + 1) % k.buffers_per_turn != 0) continue;
      t->sender().turn();
      for (const Sent& s : only_audio(capture.take())) {
        AudioDatagram a;
        ASSERT_EQ(parse_audio_datagram(s.bytes.data(), s.bytes.size(), &a), AudioParseStatus::Ok);
        // The slices of one packet share its sequence number, so the number is checked and
        // advanced only on the slice that starts at channel 0.
        if (a.header.first_channel == 0) {
          ASSERT_EQ(a.header.sequence, next_sequence++);
        }
        samples_sent += uint64_t(a.header.frames) * a.header.channels;
      }
    }
    EXPECT_EQ(written, uint64_t(cycles) * k.buffer_frames);
    // Samples are counted over all slices, which also catches a lost slice that is not the first.
    // For 2048 frames of 64 channels this is 8 x 2048 x 64 = 1048576.
    EXPECT_EQ(samples_sent, uint64_t(cycles) * k.buffer_frames * k.outputs);
    // Packets of 64 frames divide the buffers exactly, so no tail stays in the ring: 8 x 2048 / 64
    // = 256 packets, or 128 for the 1024-frame case.
    EXPECT_EQ(next_sequence, cycles * k.buffer_frames / 64);
    EXPECT_EQ(t->sender().ring().full_dropped_samples(), 0u);
    EXPECT_EQ(t->sender().counters().frame_drops, 0u);
  }
}

TEST(StageboxSender, FullRingDropsAreCounted) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(64);
  const uint32_t capacity = t->sender().ring().capacity();
  auto block = frames_of(512, 14);
  // The division gives the writes that fit whole, and two more are sure to lose samples. With a
  // capacity of 20000, say, 20000 / 7168 gives 2, so there are 4 writes.
  const int writes = int(capacity / (512u * 14u)) + 2;
  size_t accepted = 0;
  for (int i = 0; i < writes; ++i) accepted += t->write_frames(block.data(), 512, 14);
  // Only whole frames are accepted. In the 20000-sample example that is 1428 frames, or 19992
  // samples, and the 8 samples of space left over stay unused.
  EXPECT_EQ(accepted, capacity / 14u);
  // Drops are counted in samples: in the same example 4 x 7168 - 19992 = 8680. The frame_drops
  // counter below instead goes up by one for each short write, however much that write lost.
  EXPECT_EQ(t->sender().ring().full_dropped_samples(), uint64_t(writes) * 512u * 14u - accepted * 14u);
  // Every write that lost samples counts once where the drops line and the telemetry page read it.
  const uint64_t short_writes = uint64_t(writes) - capacity / (512u * 14u);
  EXPECT_EQ(t->sender().counters().frame_drops, short_writes);
  TelemetrySnapshot s = TelemetrySnapshot::blank();
  t->fill_telemetry(s);
  EXPECT_EQ(s.tx_frame_drops, short_writes);
  // A concealed gap that finds the ring full counts once as well.
  t->fill_output_gap(256, 14);
  EXPECT_EQ(t->sender().counters().frame_drops, short_writes + 1);
}

TEST(StageboxSender, GapIsConcealedWithTheMirroredLastBlockAndTheNextBlockFadesIn) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  const auto last = block;
  t->write_frames(block.data(), 32, 14);
  t->sender().turn();
  // The packet of the original block is thrown away here, so the next capture holds only
  // concealment audio.
  capture.take();
  t->fill_output_gap(100, 13);  // another channel count: nothing
  EXPECT_EQ(t->sender().ring().fill_samples(), 0u);
  t->fill_output_gap(100, 14);
  EXPECT_EQ(t->sender().ring().fill_samples(), 100u * 14u);
  t->sender().turn();
  const auto audio = only_audio(capture.take());
  // The 100 gap frames make three packets of 32, and the last 4 frames stay in the ring until more
  // audio completes a packet.
  ASSERT_EQ(audio.size(), 6u) << "three packets of two datagrams";
  for (size_t p = 0; p < 3; ++p) {
    // Each packet is two consecutive datagrams, and reassemble is given just that pair.
    const std::vector<Sent> one(audio.begin() + long(2 * p), audio.begin() + long(2 * p + 2));
    const auto got = reassemble(one, 14, 32);
    for (size_t f = 0; f < 32; ++f) {
      // j counts frames from the start of the gap, across packet borders: packet 2, frame 3 is gap
      // frame 67. The mirrored pattern must therefore run on through the gap instead of starting
      // again in each packet.
      const size_t j = p * 32 + f;
      ASSERT_EQ(got[f * 14 + 5], last[mirrored_frame_of_32(j) * 14 + 5]) << j;
    }
  }
  auto next = frames_of(28, 14, 100.0f);
  const auto plain = next;
  t->write_frames(next.data(), 28, 14);
  // The fade is applied in the caller's buffer, so next now holds the faded samples. They are
  // compared with the untouched copy and with the block the gap repeated; the gap length of 100
  // tells where the repetition had got to.
  expect_fades_in_from(next, plain, last, 100, 14);
  // By frame 16 the fade is over and the samples are the written ones again.
  EXPECT_EQ(next[16 * 14], plain[16 * 14]);
}

// The block a gap repeats is the last one written, wherever it lies: across the end of the ring's
// memory, before a reset of the ring that kept the channel count, or cut short by a full ring. The
// block after the gap fades in from it.
TEST(StageboxSender, GapRepeatsTheLastBlockWrittenAcrossTheRingsEndAResetOrAFullRing) {
  struct Case {
    const char* name;
    bool ring_end;  // blocks before the last one fill the ring to less than a block short of its end
    bool reset;     // the ring is reset between the last block and the gap
    bool full;      // nothing is sent: the ring fills and cuts the last block short
  };
  const Case cases[] = {
      {"across the end", true, false, false},
      {"before a reset", false, true, false},
      {"cut short by a full ring", true, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ManualRig rig = lan_rig();
    auto t = rig.make();
    ASSERT_TRUE(t->start(48000, 256));
    SendCapture capture;
    capture.count_only(true);
    // Blocks of 14 x 32 samples: this many end less than one block short of the ring's end.
    const int blocks_before = k.ring_end ? int(t->sender().ring().capacity() / (14u * 32u)) : 3;
    // If the capacity were a multiple of 448 samples, the fillers would end exactly at the ring's
    // end. The last block would then neither straddle it nor be cut short, and two of the cases
    // would prove nothing.
    ASSERT_NE(t->sender().ring().capacity() % (14u * 32u), 0u);
    for (int i = 0; i < blocks_before; ++i) {
      auto filler = frames_of(32, 14, float(i));
      t->write_frames(filler.data(), 32, 14);
      if (!k.full) t->sender().turn();
    }
    auto block = frames_of(32, 14, 50.0f);
    const auto last = block;
    const size_t taken = t->write_frames(block.data(), 32, 14);
    // Only the full ring takes less than the whole block. The fade is still checked against all 32
    // frames of it, so what the gap repeats cannot depend on how much the ring accepted.
    EXPECT_EQ(taken < 32, k.full);
    // A rate change resets the ring but keeps the 14 channels. It comes before the turn, so the
    // last block is still unsent and no longer in the ring when the gap has to repeat it.
    if (k.reset) t->set_sample_rate(96000);
    if (!k.full) t->sender().turn();
    t->fill_output_gap(100, 14);
    auto next = frames_of(28, 14, 100.0f);
    const auto plain = next;
    // In the full case this write finds no room either, yet the block must still be faded in
    // place.
    t->write_frames(next.data(), 28, 14);
    expect_fades_in_from(next, plain, last, 100, 14);
  }
}

TEST(StageboxSender, HugePacketsSendNoAudio) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_packet_frames(64);
  std::vector<float> block(64 * 160, 0.5f);
  // The result of a 64 x 160 write is deliberately not checked. What is asserted is only that no
  // audio datagram leaves.
  t->write_frames(block.data(), 64, 160);
  t->sender().turn();
  EXPECT_TRUE(only_audio(capture.take()).empty());
}

TEST(StageboxSender, PacketWithoutDestinationCountsAsFrameDrop) {
  ManualRig rig;
  // This rig is the plain one with AUTO as its target, so the packet has no address to go to. The
  // loss counts once for the packet, and the capture must be empty of control records too.
  auto t = rig.make("AUTO");
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->sender().turn();
  EXPECT_EQ(t->sender().counters().frame_drops, 1u);
  EXPECT_TRUE(capture.take().empty());
}

TEST(StageboxSender, SliceThatFailsThreeTimesIsGivenUpWithoutWaiting) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  capture.fail_sends(true);
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->sender().turn();
  // The packet has two slices and each is tried three times: 6 failed sends, 2 slice drops and 1
  // frame drop. All of it happens inside the single turn above, and the capture records the failed
  // attempts as well.
  EXPECT_EQ(t->sender().counters().slice_drops, 2u);
  EXPECT_EQ(t->sender().counters().frame_drops, 1u);
  uint64_t failed = 0;
  LatencyHistogram h;
  t->take_tx_send_histogram(h, &failed);
  EXPECT_EQ(failed, 6u);
  EXPECT_EQ(only_audio(capture.take()).size(), 6u);
}

TEST(StageboxSender, TransmitClockChangedWhileTheSenderRunsIsSeenWhole) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(16);
  // The sources differ in both callback and context, so a mixture of the two shows in the stamp:
  // stamp_once with the large value would give 1000, stamp_twice with the small one 222.
  uint64_t small = 111, large = 1000;
  TransmitClockSource a{2, &stamp_once, &always_ready, &small};   // stamps 111
  TransmitClockSource b{2, &stamp_twice, &always_ready, &large};  // stamps 2000
  t->sender().set_transmit_clock(a);
  SendCapture capture;
  std::atomic<bool> done{false};
  // This thread swaps the sources as fast as it can while the main thread takes its turns, so that
  // reads and changes overlap.
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) t->sender().set_transmit_clock(i % 2 ? a : b);
  });
  auto block = frames_of(16, 14);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
    t->sender().turn();
  }
  done.store(true);
  // The writer refers to the sources and the flag on this stack, so it is joined before they can
  // go away.
  writer.join();
  size_t checked = 0;
  for (const Sent& s : only_audio(capture.take())) {
    AudioDatagram d;
    ASSERT_EQ(parse_audio_datagram(s.bytes.data(), s.bytes.size(), &d), AudioParseStatus::Ok);
    ASSERT_TRUE(d.header.timestamp_ns == 111 || d.header.timestamp_ns == 2000) << d.header.timestamp_ns;
    ++checked;
  }
  // Without this the test would pass if no audio had been captured and the loop had checked
  // nothing.
  EXPECT_GT(checked, 0u);
}

TEST(StageboxSender, TransmitPauseBecomesATxPauseEventInTheDump) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->sender().turn();
  rig.clock->advance_ms(50);
  t->write_frames(block.data(), 32, 14);
  t->sender().turn();
  // Taking the maximum also clears it, so the second call returns 0. The pause event is kept apart
  // from it and still appears in the dump below.
  EXPECT_EQ(t->take_max_tx_interval_ns(), 50'000'000u);
  EXPECT_EQ(t->take_max_tx_interval_ns(), 0u);
  // The sink is a plain function pointer, so its lambda cannot capture. A static vector is
  // reachable without a capture, and clearing it removes lines from an earlier run in the same
  // process.
  static std::vector<std::string> lines;
  lines.clear();
  t->dump_events(2, DumpSink{[](void*, const char* l) { lines.emplace_back(l); }, nullptr});
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The number after the hash is the index passed to
  // dump_events.
  EXPECT_EQ(lines[0].rfind("Stagebox#2 [Event] t=", 0), 0u);
  // The event gives the pause in microseconds, so 50 ms on the manual clock becomes 50000.
  EXPECT_NE(lines[0].find(" kind=tx_pause value=50000"), std::string::npos);
}

TEST(StageboxSender, FailedControlSendIsRetriedOnTheNextTurn) {
  test::ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  capture.fail_sends(true);
  // Claiming queues two control records, the announcement and the claim. Both are attempted and
  // fail in the next turn, so both must stay pending.
  t->set_claim(true);
  t->sender().turn();
  EXPECT_EQ(capture.take().size(), 2u);
  capture.fail_sends(false);
  t->sender().turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u) << "the announcement and the claim again";
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_TRUE(is_control(sent[1], 8));
  // Once the retry has succeeded nothing is pending, so a further turn must not repeat the
  // records.
  t->sender().turn();
  EXPECT_TRUE(capture.take().empty());
}

}  // namespace
}  // namespace kel::driver::stagebox_sender_test
