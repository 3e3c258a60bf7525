// The receive side of a stagebox transport, one receive turn at a time: status, geometry and latency
// mode, audio into the playout, drains, rejects, arrival times and rate tracking.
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

namespace kel::driver::stagebox_receiver_test {
namespace {

using namespace test;

// The mode is compared with the last one seen, so two equal statuses in one turn raise the flag
// once, and taking the flag clears it. The playout's margin pair for the box follows the mode in
// the same turn.
TEST(StageboxReceiver, BoxLatencyModeChangeRaisesTheFlagOnce) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  StageboxStatusContent s;
  s.data_port = 6138;
  s.low_latency = true;
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  t->receiver().turn(false);
  EXPECT_TRUE(t->take_latency_mode_changed());
  EXPECT_FALSE(t->take_latency_mode_changed());
  EXPECT_EQ(t->playout().tuning().margin_pair(PlayoutTuning::kBoxPair), (MarginPair{3, 6}));
  std::vector<uint8_t> old = status_bytes(s);
  // Byte 4 is the low byte of the status version. At version 17 the low latency setting is not
  // read, so the mode falls back to 0; that is a change too, which raises the flag again and
  // restores the pair {4, 6}.
  old[4] = 17;
  rig.sockets->deliver(old, kTransportBox);
  t->receiver().turn(false);
  EXPECT_EQ(t->receiver().box_latency_mode(), 0);
  EXPECT_TRUE(t->take_latency_mode_changed());
  EXPECT_EQ(t->playout().tuning().margin_pair(PlayoutTuning::kBoxPair), (MarginPair{4, 6}));
}

TEST(StageboxReceiver, StatusGeometryIsPublishedAndAppliedToTheChannelCounts) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  // The two entries for 96000 differ on purpose: both go to slot 3, so the table shows which one
  // stays.
  const StageboxRateEntry rates[] = {{48000, 24, 16}, {96000, 12, 8}, {96000, 10, 6}};
  StageboxStatusContent s;
  s.data_port = 6138;
  s.inputs = 24;
  s.outputs = 16;
  s.model = "UFX";
  s.card_name = "Fireface UFX II";
  s.rates = rates;
  s.rate_count = 3;
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  t->receiver().turn(false);
  EXPECT_EQ(t->geometry_generation(), 1u) << "an unchanged status changes nothing";
  const StageboxGeometry g = t->geometry();
  EXPECT_EQ(g.inputs, 24);
  EXPECT_EQ(g.outputs, 16);
  EXPECT_EQ(g.per_rate_inputs[3], 10) << "the later entry for a rate wins";
  EXPECT_EQ(g.per_rate_outputs[3], 6);
  EXPECT_STREQ(g.model, "UFX");
  EXPECT_STREQ(g.card_name, "Fireface UFX II");

  // Receiving a status only publishes the geometry; the channel counts move when apply_geometry is
  // called. The ring's generation is read before that call because only the step of one matters,
  // not the value start left behind.
  const uint64_t tx = t->sender().ring().generation();
  t->apply_geometry(g);
  EXPECT_EQ(t->settings().input_channels, 24u);
  EXPECT_EQ(t->playout().channels(), 24);
  EXPECT_EQ(t->sender().ring().channels(), 16u);
  EXPECT_EQ(t->sender().ring().generation(), tx + 1) << "an output count change resets the ring";
  // No new status is needed here: the applied geometry keeps its per-rate counts, so the change to
  // 96000 picks 10 inputs from slot 3 in place of the overall 24.
  t->set_sample_rate(96000);
  EXPECT_EQ(t->settings().input_channels, 10u) << "the per-rate count of the new rate";
}

// A status names no current rate directly, so it is worked out by finding the one rate entry whose
// counts equal the announced ones: 14 / 10 matches only the 96000 entry. A single entry settles
// the rate even if its counts differ, as with 20 / 20. Two matches or none leave the rate 0, while
// the announced counts are published all the same.
TEST(StageboxReceiver, BoxRateIsTakenFromItsStatusBeforeAnyAudio) {
  const StageboxRateEntry both[] = {{48000, 18, 14}, {96000, 14, 10}};
  const StageboxRateEntry same_counts[] = {{44100, 18, 14}, {48000, 18, 14}};
  const StageboxRateEntry only_96k[] = {{96000, 14, 10}};
  struct Case {
    const char* what;
    const StageboxRateEntry* rates;
    size_t count;
    uint16_t inputs, outputs;
    uint32_t rate;
  };
  const Case cases[] = {
      {"the entry with the announced counts", both, 2, 14, 10, 96000},
      {"the other entry", both, 2, 18, 14, 48000},
      {"one supported rate", only_96k, 1, 20, 20, 96000},
      {"two rates with the same counts tell nothing", same_counts, 2, 18, 14, 0},
      {"no entry with these counts", both, 2, 8, 8, 0},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh transport, since a rate learned in one case would otherwise carry
    // over into the next.
    ManualRig rig = lan_rig();
    auto t = rig.make();
    ASSERT_TRUE(t->start(48000, 256));
    StageboxStatusContent status;
    status.data_port = 6138;
    status.inputs = c.inputs;
    status.outputs = c.outputs;
    status.rates = c.rates;
    status.rate_count = c.count;
    rig.sockets->deliver(status_bytes(status), kTransportBox);
    t->receiver().turn(false);
    EXPECT_EQ(t->geometry().rate, c.rate) << c.what;
    EXPECT_EQ(t->geometry().inputs, c.inputs) << c.what;
  }
}

TEST(StageboxReceiver, AudioRateBecomesTheGeometryRateEvenWithoutAClaim) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  rig.sockets->deliver(audio_bytes(1, 18, 16, 96000), kTransportBox);
  // If this rate were taken, it would replace 96000 and raise the generation to 2; both checks
  // below rule that out.
  rig.sockets->deliver(audio_bytes(2, 18, 16, 44000), kTransportBox);  // not a table rate
  t->receiver().turn(false);
  EXPECT_EQ(t->geometry().rate, 96000u);
  EXPECT_EQ(t->geometry_generation(), 1u);
  EXPECT_EQ(t->playout().fill_frames(), 0u) << "audio is played only while claiming";
}

TEST(StageboxReceiver, DatagramsFromAnotherHostAreCountedOnceTheBoxIsKnown) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  StageboxStatusContent s;
  s.data_port = 6138;
  s.inputs = 8;
  s.outputs = 8;
  rig.sockets->deliver(status_bytes(s), ip(10, 0, 0, 66));
  rig.sockets->deliver(control_bytes(14, 1), ip(10, 0, 0, 66));
  t->receiver().turn(false);
  EXPECT_EQ(t->receiver().foreign_rejects(), 2u);
  EXPECT_EQ(t->geometry_generation(), 0u);

  ManualRig open = lan_rig();
  // With AUTO no box address is set at the start, so the same status from the same host is
  // accepted and its geometry published.
  auto any = open.make("AUTO");
  ASSERT_TRUE(any->start(48000, 256));
  open.sockets->deliver(status_bytes(s), ip(10, 0, 0, 66));
  any->receiver().turn(false);
  EXPECT_EQ(any->receiver().foreign_rejects(), 0u);
  EXPECT_EQ(any->geometry_generation(), 1u) << "before the box is known everything is accepted";
}

// Audio queued before the claim is stale and would add delay if it were played. The first turn
// after the claim therefore discards it and counts it, but a status in the same queue is still
// read, or the geometry would be lost with the audio.
TEST(StageboxReceiver, ClaimDrainsQueuedAudioButStillReadsStatus) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  for (uint32_t i = 0; i < 5; ++i) rig.sockets->deliver(audio_bytes(i, 18, 16, 48000), kTransportBox);
  StageboxStatusContent s;
  s.data_port = 6138;
  s.inputs = 18;
  s.outputs = 14;
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  t->set_claim(true);
  t->receiver().turn(false);
  EXPECT_EQ(t->receiver().drained_datagrams(), 5u);
  EXPECT_EQ(t->geometry().inputs, 18);
  EXPECT_EQ(t->playout().fill_frames(), 0u);
}

TEST(StageboxReceiver, ClaimedAudioReachesTheReadPath) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  // The drain that follows a claim must be spent while nothing is queued; without this turn it
  // would throw away the datagrams delivered next.
  t->receiver().turn(false);  // drains the empty socket
  for (uint32_t i = 0; i < 100; ++i) rig.sockets->deliver(audio_bytes(i, 18, 16, 48000, float(i) * 0.016f), kTransportBox);
  // The stream is expected to have 18 channels, so this datagram of 2 is counted as a mismatch and
  // kept out of the playout.
  rig.sockets->deliver(audio_bytes(100, 2, 16, 48000), kTransportBox);  // another channel count
  for (int i = 0; i < 20; ++i) {
    t->receiver().turn(false);
    rig.clock->advance_ms(1);
  }
  EXPECT_EQ(t->receiver().mismatch_rejects(), 1u);
  // 100 datagrams of 16 frames are 1600 frames, so this leaves room for frames the playout does
  // not hold at this moment.
  EXPECT_GE(t->playout().fill_frames(), 1000u);
  std::vector<float> out(256 * 18, -9.0f);
  ASSERT_EQ(t->read_frames(out.data(), 256, 18), 256u);
  for (size_t f = 0; f < 256; ++f) {
    // Channels are compared with channel 0 of the same frame, 0.01 apart per channel. This shows
    // that the interleaving survived without relying on which frame of the ramp the read begins
    // with.
    for (size_t c = 1; c < 18; ++c) ASSERT_NEAR(out[f * 18 + c] - out[f * 18], float(c) * 0.01f, 1e-4f) << f << "/" << c;
  }
  EXPECT_GT(t->receiver().rate_tracker().points(), 80u);
}

TEST(StageboxReceiver, NonFiniteAndHugeSamplesFromTheBoxNeverReachTheApplication) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->receiver().turn(false);
  const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, -7.0f, 4.5f};
  for (uint32_t i = 0; i < 100; ++i) {
    auto b = audio_bytes(i, 18, 16, 48000);
    // The samples are interleaved floats, so frame k, channel 3 lies 4 * (k * 18 + 3) bytes after
    // the header. The six values thus land in channel 3 of the first six frames; memcpy avoids any
    // need for alignment in the byte buffer.
    for (size_t k = 0; k < 6; ++k) std::memcpy(b.data() + kAudioHeaderSize + 4 * (k * 18 + 3), &bad[k], 4);
    rig.sockets->deliver(std::move(b), kTransportBox);
  }
  for (int i = 0; i < 20; ++i) {
    t->receiver().turn(false);
    rig.clock->advance_ms(1);
  }
  // Three of the six values are not finite and three are finite but beyond 4.0 in size, so 100
  // datagrams give 300 of each. The two counters do not overlap: an infinity counts only as
  // non-finite.
  EXPECT_EQ(t->receiver().non_finite_input_samples(), 300u);
  EXPECT_EQ(t->receiver().limited_input_samples(), 300u);
  std::vector<float> out(256 * 18);
  ASSERT_EQ(t->read_frames(out.data(), 256, 18), 256u);
  size_t at_limit = 0;
  for (float v : out) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 4.0f);
    at_limit += std::fabs(v) == 4.0f ? 1 : 0;
  }
  // At least one sample exactly at the limit shows that values too large are clamped to 4.0, not
  // replaced by silence.
  EXPECT_GT(at_limit, 0u);

  // What was replaced, a stray far ahead and a datagram from another host show on the telemetry page.
  rig.sockets->deliver(audio_bytes(900, 18, 16, 48000), kTransportBox);
  // Sequence 100 would continue the stream of 0 to 99, so the sender alone makes this one a
  // reject, while 900 from the box itself counts as a stray. Neither carries bad samples, so the
  // two sample counters stay at 300.
  rig.sockets->deliver(audio_bytes(100, 18, 16, 48000), ip(10, 0, 0, 66));
  t->receiver().turn(false);
  TelemetrySnapshot s = TelemetrySnapshot::blank();
  t->fill_telemetry(s);
  EXPECT_EQ(s.non_finite_samples, 300u);
  EXPECT_EQ(s.limited_samples, 300u);
  EXPECT_EQ(s.stray_datagrams, 1u);
  EXPECT_EQ(s.rejected_datagrams, 1u);
}

TEST(StageboxReceiver, TheTelemetryPageTellsWhereTheBoxsCaptureStoodAtTheLastDatagramTaken) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  // Before any audio is taken the page must say so through box_audio_taken, since a sequence and
  // channel of 0 would also be a valid position.
  TelemetrySnapshot s = TelemetrySnapshot::blank();
  t->fill_telemetry(s);
  EXPECT_EQ(s.box_audio_taken, 0u);
  EXPECT_EQ(s.box_audio_datagrams, 0u);

  t->set_claim(true);
  t->receiver().turn(false);
  // Blocks 40 to 49 in slices of 4 of 18 channels, the last block's final slice (channels 16, 17)
  // lost; then a datagram from another host, which is not the box's.
  size_t delivered = 0;
  // Each block splits at channels 0, 4, 8, 12 and 16 into four slices of 4 and one of 2. Ten
  // blocks make 50 datagrams, less the lost one: 49.
  for (uint32_t block = 40; block < 50; ++block) {
    for (uint16_t first = 0; first < 18; first += 4) {
      if (block == 49 && first == 16) continue;
      const uint16_t width = uint16_t(std::min(4, 18 - first));
      rig.sockets->deliver(audio_bytes(block, width, 16, 48000, 0.0f, first, 18), kTransportBox);
      ++delivered;
    }
  }
  rig.sockets->deliver(audio_bytes(77, 18, 16, 48000), ip(10, 0, 0, 66));
  for (int i = 0; i < 20; ++i) {
    t->receiver().turn(false);
    rig.clock->advance_ms(1);
  }
  t->fill_telemetry(s);
  EXPECT_EQ(s.box_audio_taken, 1u);
  EXPECT_EQ(s.box_audio_datagrams, delivered);
  // The position is that of the last datagram taken, not of the last complete block: block 49
  // ended with the slice at channel 12. Sequence 77 from the other host must not move it.
  EXPECT_EQ(s.box_audio_last_sequence, 49u);
  EXPECT_EQ(s.box_audio_last_first_channel, 12u);
  const BoxAudioMark mark = t->receiver().box_audio_mark();
  EXPECT_EQ(mark.datagrams, delivered);
  EXPECT_EQ(mark.last_sequence, 49u);
}

// A box 190 ppm fast whose audio the receive thread handles late, in batches, by up to 10 ms; the
// kernel stamped each datagram when it arrived.
double drift_estimate_with_late_dispatch(uint32_t seed) {
  ManualRig rig = lan_rig();
  const int64_t kWallOffset = 1'700'000'000'000'000'000;
  // Kernel stamps are wall-clock microseconds while the receiver works in steady time. The offset
  // ties the two clocks together, so a stamp is made as (steady arrival + offset) / 1000 and can
  // be turned back on receipt.
  rig.clock->set_wall_offset_ns(kWallOffset);
  auto t = rig.make();
  if (!t->start(48000, 256)) return 0.0;
  t->set_claim(true);
  t->receiver().turn(false);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> batch_size(1, 8);
  std::uniform_int_distribution<int64_t> lateness(0, 10'000'000);
  // A box 190 ppm fast sends its packets that much closer together, about 666540 ns apart in place
  // of 666667.
  const double period_ns = 32.0 / 48000.0 * 1e9 / (1.0 + 190e-6);
  const int64_t start = rig.clock->steady_ns() + 1'000'000;
  int64_t dispatched = start;
  uint32_t sequence = 0;
  const std::vector<uint8_t> datagram = audio_bytes(0, 2, 32, 48000);
  // Stops as soon as the estimate is usable, so the first value offered to a caller is the one
  // judged. The packet limit, roughly 27 s of audio, keeps a tracker that never settles from
  // looping forever; the function then returns 0, which fails the caller's range check.
  while (sequence < 40'000 && !t->domain_rate_usable()) {
    const int n = batch_size(rng);
    int64_t last_arrival = 0;
    for (int i = 0; i < n; ++i, ++sequence) {
      last_arrival = start + int64_t(double(sequence) * period_ns);
      std::vector<uint8_t> b = datagram;
      std::memcpy(b.data() + 4, &sequence, 4);  // the header's sequence
      rig.sockets->deliver(std::move(b), kTransportBox, 6138, (last_arrival + kWallOffset) / 1000);
    }
    // The clock must not run backwards: a batch with little lateness may be due before the
    // previous one was handled, and then it is handled at that same moment. Arrivals are not
    // touched by this, so the lateness of up to 10 ms disturbs only the handling time.
    dispatched = std::max(dispatched, last_arrival + lateness(rng));
    rig.clock->set_ns(dispatched);
    t->receiver().turn(false);
  }
  return t->domain_rate_usable() ? t->domain_rate_ppb() : 0.0;
}


TEST(StageboxReceiver, DriftEstimateFromKernelStampsIsUsableWithin5PpmTenRunsInARow) {
  for (uint32_t run = 0; run < 10; ++run) {
    const double ppb = drift_estimate_with_late_dispatch(run + 1);
    // 190 ppm is 190000 ppb, with 5 ppm allowed either way. The seeds are fixed at 1 to 10, so a
    // failing run can be repeated on its own.
    EXPECT_NEAR(ppb, 190'000.0, 5'000.0) << "run " << run;
  }
}

TEST(StageboxReceiver, DatagramsWithoutAPlausibleStampAreTimedWhenHandled) {
  ManualRig rig = lan_rig();
  rig.clock->set_wall_offset_ns(1'700'000'000'000'000'000);
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->receiver().turn(false);
  // Stamps of 1 us (long ago) and none at all: the tracker still gets steady, handled-time points.
  for (uint32_t i = 0; i < 50; ++i) {
    rig.sockets->deliver(audio_bytes(i, 2, 32, 48000), kTransportBox, 6138, i % 2 ? 1 : 0);
    t->receiver().turn(false);
    rig.clock->advance_ms(1);
  }
  // 50 datagrams give 49 points only if the run was never restarted, so mixing the two kinds of
  // unusable stamp must not look like a jump in time.
  EXPECT_EQ(t->receiver().rate_tracker().points(), 49u);
}

// The receive thread takes the box's datagrams some time after they came in, several at a time:
// gaps and round trips are timed by the kernel's stamps, not by when the thread handled them.
TEST(StageboxReceiver, GapsBetweenDatagramsTakenTogetherAreTimedByTheirArrival) {
  ManualRig rig = lan_rig();
  const int64_t kWallOffset = 1'700'000'000'000'000'000;
  rig.clock->set_wall_offset_ns(kWallOffset);
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->receiver().turn(false);
  // Taking the value clears it, so nothing noted during start or the claim can pass for a gap
  // between the datagrams below.
  t->take_max_rx_gap_ns();
  const int64_t start = rig.clock->steady_ns() + 1'000'000;
  // The gaps are 700, 600 and 33 us. All offsets are whole microseconds, so cutting the stamps
  // down to microseconds leaves the differences exact. Timed by handling, all four would share one
  // moment and these gaps would vanish.
  const int64_t arrivals[] = {start, start + 700'000, start + 1'300'000, start + 1'333'000};
  uint32_t sequence = 0;
  for (int64_t arrival : arrivals) {
    rig.sockets->deliver(audio_bytes(sequence++, 2, 32, 48000), kTransportBox, 6138, (arrival + kWallOffset) / 1000);
  }
  rig.clock->set_ns(start + 2'800'000);  // all four handled at once, well after the last came in
  EXPECT_EQ(t->receiver().turn(false), 4u);
  EXPECT_EQ(t->take_max_rx_gap_ns(), 700'000u) << "the widest gap between arrivals";
}

TEST(StageboxReceiver, EchoReplyTakenLateCountsFromItsArrival) {
  ManualRig rig = lan_rig();
  const int64_t kWallOffset = 1'700'000'000'000'000'000;
  rig.clock->set_wall_offset_ns(kWallOffset);
  auto t = rig.make();
  // Read before start because start sends the request at once; the clock moves only when the test
  // moves it, so this is also the time of sending.
  const int64_t sent = rig.clock->steady_ns();
  ASSERT_TRUE(t->start(48000, 256));  // sends echo request 1
  const int64_t arrival = sent + 2'000'000;
  rig.sockets->deliver(control_bytes(14, 1), kTransportBox, 6138, (arrival + kWallOffset) / 1000);
  rig.clock->set_ns(arrival + 1'300'000);
  t->receiver().turn(false);
  // One microsecond of tolerance covers the stamp, which drops the nanoseconds of the arrival.
  EXPECT_NEAR(t->echo_rtt_us(), 2000.0, 1.0) << "not the 3300 us until the thread took it";
}

TEST(StageboxReceiver, SlicesAfterTheFirstAreNotTracked) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->receiver().turn(false);
  // Ten channels from channel 8 reach exactly 18, so the slice fits the stream and is no mismatch.
  // It still gives no point: slices of one block share a sequence number, so the tracker follows
  // only the slice at channel 0.
  rig.sockets->deliver(audio_bytes(1, 10, 16, 48000, 0, 8, 18), kTransportBox);
  rig.sockets->deliver(audio_bytes(2, 10, 16, 48000, 0, 8, 18), kTransportBox);
  t->receiver().turn(false);
  EXPECT_EQ(t->receiver().rate_tracker().points(), 0u);
  EXPECT_EQ(t->receiver().mismatch_rejects(), 0u);
}

TEST(StageboxReceiver, CaptureOfFewerChannelsThanAnnouncedIsCountedAndSaidOncePerRun) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->receiver().turn(false);
  // The sink's lambda captures nothing and can reach the list only because it is static. A static
  // list outlives the test, so it is cleared in case the test runs again in the same process.
  static std::vector<std::string> lines;
  lines.clear();
  // Collects the dump line by line; the text pointer is copied into a string, so nothing depends
  // on how long it stays valid.
  const DumpSink sink{[](void*, const char* l) { lines.emplace_back(l); }, nullptr};
  auto deliver = [&](uint32_t from, uint32_t count, uint16_t channels) {
    for (uint32_t i = from; i < from + count; ++i) rig.sockets->deliver(audio_bytes(i, channels, 16, 48000), kTransportBox);
    for (int i = 0; i < 20; ++i) {
      t->receiver().turn(false);
      rig.clock->advance_ms(1);
    }
  };
  const std::string said =
      "Stagebox#1: коробка шлёт захват на 16 каналов, а объявляет 18 — входы молчат (отброшено датаграмм: ";
  auto count_said = [&] {
    size_t n = 0;
    // Matches the start of the line only, because the number after it changes from one report to
    // the next.
    for (const std::string& line : lines) n += line.rfind(said, 0) == 0;
    return n;
  };
  t->dump_events(1, sink);
  EXPECT_EQ(count_said(), 0u);
  deliver(0, 10, 16);
  EXPECT_EQ(t->receiver().mismatch_rejects(), 10u);
  EXPECT_EQ(t->receiver().mismatch_channels(), 16u);
  t->dump_events(1, sink);
  ASSERT_EQ(count_said(), 1u);
  EXPECT_EQ(lines.back(), said + "10)");
  deliver(10, 10, 16);
  t->dump_events(1, sink);
  // The notice belongs to a run of mismatches, not to a dump: ten more rejects since the last
  // report do not repeat it.
  EXPECT_EQ(count_said(), 1u) << "said once while it lasts";
  deliver(20, 10, 18);
  t->dump_events(1, sink);  // a dump with fitting audio only ends the run
  // A new run is reported again, but its number is the total since the start: 10 + 10 + 5 = 25.
  // The dump before it is needed, since it is the one that sees fitting audio and closes the
  // earlier run.
  deliver(30, 5, 16);
  t->dump_events(1, sink);
  EXPECT_EQ(count_said(), 2u);
  EXPECT_EQ(lines.back(), said + "25)");
}

// The next drain is aimed a little ahead of the next IO read, so the read finds the newest audio.
// This applies only if the reads have a known, current pace with cycles longer than two packets;
// otherwise the drain falls two packets and a slack after the newest arrival.
TEST(StageboxReceiver, DrainsComeBeforeTheIoReadWhenItsCyclesAreLongerThanTwoPackets) {
  using T = StageboxReceiver;
  constexpr int64_t kPacket = 1'333'333;  // 64 frames at 48 kHz
  constexpr int64_t kSmallPacket = 333'333;  // 16 frames
  constexpr int64_t kStart = 2'000'000'000;
  struct Case {
    const char* name;
    int64_t cycle;      // the IO thread's reads, 0: none
    uint32_t reads;     // how many
    int64_t now_after;  // the drain's time after the last read
    int64_t packet;
    int64_t expected_after;  // the next drain after the last read; < 0: the packet pace from now
  };
  // 256 frames at 48 kHz last 5.33 ms, longer than two 64-frame packets at 2.67 ms; a cycle of 64
  // frames lasts 1.33 ms and falls short of that span.
  const int64_t cycle256 = 5'333'333;
  const int64_t cycle64 = 1'333'333;
  const std::vector<Case> cases = {
      {"no reads: two packets after the newest arrival", 0, 0, 100'000, kPacket, -1},
      {"too few reads to know the pace", cycle256, 3, 100'000, kPacket, -1},
      {"256-frame cycles: before the next read", cycle256, 10, 100'000, kPacket, cycle256 - T::kReadLeadNs},
      {"drain just before a read: the one after it", cycle256, 10, cycle256 - T::kReadLeadNs + 10'000, kPacket,
       2 * cycle256 - T::kReadLeadNs},
      {"reads stopped: the packet pace", cycle256, 10, 3 * cycle256, kPacket, -1},
      {"64-frame cycles, shorter than the span: the packet pace", cycle64, 10, 100'000, kPacket, -1},
      {"16-frame packets: the lead shrinks to half a packet and the slack", cycle256, 10, 100'000, kSmallPacket,
       cycle256 - (kSmallPacket + T::kDrainSlackNs) / 2},
  };
  for (const Case& c : cases) {
    IoReadPhase reads;
    // Without any reads this start value serves as the base for the case's times, so the same
    // formulas hold for every row.
    int64_t last = kStart;
    for (uint32_t i = 0; i < c.reads; ++i) {
      last = kStart + int64_t(i) * c.cycle;
      reads.note_read(last);
    }
    // In the case just before a read, now lies 10 us past the drain point for the next read. That
    // point can no longer be met, so the one a full cycle later is expected.
    const int64_t now = last + c.now_after;
    const int64_t newest = now - 50'000;
    const int64_t got = T::next_drain_ns(now, newest, c.packet, reads);
    // With a newest arrival 50 us after the last read and 64-frame packets, the pace lands 50000 +
    // 2666666 ns plus the slack after that read.
    const int64_t pace = newest + 2 * c.packet + T::kDrainSlackNs;
    if (c.expected_after < 0) {
      EXPECT_EQ(got, pace) << c.name;
    } else {
      EXPECT_EQ(got, last + c.expected_after) << c.name;
    }
    // Holds for both ways of choosing: a drain time at or before now would leave the receive
    // thread nothing to wait for.
    EXPECT_GT(got, now) << c.name;
  }
}

}  // namespace
}  // namespace kel::driver::stagebox_receiver_test
