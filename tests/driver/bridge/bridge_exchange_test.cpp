#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include "driver/bridge/audio_fade.h"
#include "driver/bridge/hot_channels_log.h"
#include "common/test_signal/prbs_generator.h"
#include "tests/driver/bridge/bridge_test_rig.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

using test::BridgeRig;

float fade_in_gain(uint32_t i, uint32_t m) {
  return (1.0f - std::cos(float(i) * 3.1415927f / float(m))) * 0.5f;
}
float fade_out_gain(uint32_t k, uint32_t m) {
  return (std::cos(float(k) * 3.1415927f / float(m)) + 1.0f) * 0.5f;
}

std::vector<float> constant(size_t n, float v) { return std::vector<float>(n, v); }

// Interleaved audio: sample value from frame and channel, never zero.
std::vector<float> pattern(uint32_t frames, uint32_t channels, uint32_t offset = 0) {
  std::vector<float> v(size_t(frames) * channels);
  for (uint32_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[size_t(f) * channels + c] = float(f + offset + 1) * 1e-4f + float(c) * 1e-2f;
  return v;
}

// Sends frames of pattern audio from the server in blocks of 256 frames (one jitter-buffer slot).
void feed(BridgeRig& rig, uint32_t first_sequence, uint32_t frames, uint32_t channels) {
  for (uint32_t k = 0; k * 256 < frames; ++k)
    rig.from_server(test::audio_datagram(first_sequence + k, uint16_t(channels), 256, pattern(256, channels, k * 256)));
}

TEST(BridgeExchange, PullAndPushFailBeforeStartAndLeaveTheBufferAlone) {
  BridgeRig rig;
  std::vector<float> buffer(64 * 8, 7.0f);
  EXPECT_FALSE(rig.bridge->pull_audio(buffer.data(), 64, 8));
  EXPECT_FALSE(rig.bridge->push_audio(buffer.data(), 64, 8));
  EXPECT_EQ(buffer, constant(64 * 8, 7.0f));
  EXPECT_EQ(rig.bridge->counters().pulls, 1u);
}

TEST(BridgeExchange, ZeroChannelsOrZeroFramesFailWithoutWriting) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  std::vector<float> buffer(16, 7.0f);
  EXPECT_FALSE(rig.bridge->pull_audio(buffer.data(), 2, 0));
  EXPECT_FALSE(rig.bridge->pull_audio(buffer.data(), 0, 8));
  EXPECT_FALSE(rig.bridge->push_audio(buffer.data(), 2, 0));
  EXPECT_EQ(buffer, constant(16, 7.0f));
}

TEST(BridgeExchange, EmptyRingPrimesUntilTheTargetDepthThenFadesIn) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  std::vector<float> out(32 * 80, 5.0f);
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 32, 80));
  EXPECT_EQ(out, constant(32 * 80, 0.0f));
  EXPECT_EQ(rig.bridge->counters().primes, 1u);

  // The target depth (1 ms: 3840 samples) is kept beyond the 32 frames (2560 samples) of the pull.
  rig.from_server(test::audio_datagram(1, 80, 79, constant(79 * 80, 1.0f)));  // 6320 < 6400
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 32, 80));
  EXPECT_EQ(out, constant(32 * 80, 0.0f));

  rig.from_server(test::audio_datagram(2, 80, 1, constant(80, 1.0f)));  // 6400: target reached
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 32, 80));
  for (uint32_t f = 0; f < 32; ++f) EXPECT_FLOAT_EQ(out[f * 80 + 5], fade_in_gain(f, 32)) << f;
  EXPECT_EQ(out[0], 0.0f);
  EXPECT_EQ(rig.bridge->counters().primes, 1u);
}

TEST(BridgeExchange, TwoHundredPullsAboveTheTrimDepthDropToTheTarget) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(80)));
  rig.from_server(test::audio_datagram(1, 80, 500, constant(500 * 80, 0.5f)));  // 40000 samples
  std::vector<float> out(80);
  for (int i = 0; i < 199; ++i) ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 1, 80));
  EXPECT_EQ(rig.bridge->counters().trims, 0u);
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 1, 80));
  const BridgeCounters k = rig.bridge->counters();
  EXPECT_EQ(k.trims, 1u);
  EXPECT_EQ(k.trimmed_samples, 40000u - 199 * 80 - 3840 - 80);  // down to the target beyond this pull
  EXPECT_EQ(out, constant(80, 0.0f));  // the resumed buffer fades in from 0
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 1, 80));
  EXPECT_EQ(out, constant(80, 0.5f));
}

// Host buffers longer than the depths (256 frames against 1 ms and 3 ms at 48 kHz): measured
// without the pull's own frames, priming would end a buffer short and a steady ring would look
// over-full, be trimmed every 200 pulls and then run dry.
TEST(BridgeExchange, SteadyHostBuffersLongerThanTheDepthsNeverRunDry) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  std::vector<float> out(256 * 2);
  uint32_t seq = 1;
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 256, 2));  // empty: priming
  for (int i = 0; i < 1000; ++i) {
    rig.from_server(test::audio_datagram(seq++, 2, 256, constant(512, 0.25f)));
    ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 256, 2));
  }
  const BridgeCounters k = rig.bridge->counters();
  EXPECT_EQ(k.rx_underruns, 0u);
  EXPECT_EQ(k.primes, 1u);
  EXPECT_LE(k.trims, 1u);  // at most the one buffer of surplus that priming left
  EXPECT_EQ(out, constant(512, 0.25f));
}

TEST(BridgeExchange, ShortReadFadesOutAndTheNextGoodBufferFadesIn) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  rig.from_server(test::audio_datagram(1, 2, 100, constant(200, 1.0f)));
  std::vector<float> out(512 * 2, 9.0f);
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 512, 2));
  EXPECT_EQ(rig.bridge->counters().rx_underruns, 1u);
  for (uint32_t f = 0; f < 68; ++f) ASSERT_EQ(out[f * 2], 1.0f) << "no fade-in on the short buffer, frame " << f;
  for (uint32_t k = 1; k <= 32; ++k) EXPECT_FLOAT_EQ(out[(67 + k) * 2 + 1], fade_out_gain(k, 32)) << k;
  EXPECT_EQ(out[99 * 2], 0.0f);
  for (uint32_t f = 100; f < 512; ++f) ASSERT_EQ(out[f * 2], 0.0f) << f;

  rig.from_server(test::audio_datagram(2, 2, 600, constant(1200, 1.0f)));
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 512, 2));
  for (uint32_t f = 0; f < 32; ++f) EXPECT_FLOAT_EQ(out[f * 2], fade_in_gain(f, 32)) << f;
  for (uint32_t f = 32; f < 512; ++f) ASSERT_EQ(out[f * 2], 1.0f) << f;
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 64, 2));
  EXPECT_EQ(out[0], 1.0f);  // the fade-in was used up
}

struct SizeCase {
  uint32_t frames;
  const char* server;
  double drift_ppb;
};

class BridgeExchangeSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BridgeExchangeSizes, PullAndPushStayInsideTheCallersBuffer) {
  const SizeCase c = GetParam();
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2, c.server)));
  rig.bridge->set_drift_rate_ppb(c.drift_ppb);
  const uint32_t n = c.frames * 2;
  const float guard = 12345.0f;
  for (int round = 0; round < 3; ++round) {
    std::vector<float> in = pattern(c.frames, 2, uint32_t(round) * c.frames);
    in.resize(n + 64, guard);
    ASSERT_TRUE(rig.bridge->push_audio(in.data(), c.frames, 2));
    rig.from_server(test::audio_datagram(uint32_t(round), 2, uint16_t(c.frames), pattern(c.frames, 2)));
    std::vector<float> out(n + 64, guard);
    ASSERT_TRUE(rig.bridge->pull_audio(out.data(), c.frames, 2));
    for (uint32_t i = n; i < n + 64; ++i) ASSERT_EQ(out[i], guard) << "frames " << c.frames << " sample " << i;
    for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(std::isfinite(out[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    DeviceBufferSizes, BridgeExchangeSizes,
    ::testing::Values(SizeCase{1, "127.0.0.1", 0}, SizeCase{64, "10.0.0.5", 5000}, SizeCase{512, "10.0.0.5", -5000},
                      SizeCase{2154, "10.0.0.5", 5000}, SizeCase{2155, "10.0.0.5", -40000},
                      SizeCase{4096, "10.0.0.5", 40000}, SizeCase{4096, "10.0.0.5", -40000},
                      SizeCase{4096, "127.0.0.1", 0}));

TEST(BridgeExchange, RemotePullWithSmallDriftBypassesAndLargeDriftInterpolates) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2, "10.0.0.5")));
  feed(rig, 1, 4096, 2);
  std::vector<float> out(512 * 2);
  rig.bridge->set_drift_rate_ppb(20);
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 512, 2));
  EXPECT_EQ(out, pattern(512, 2));  // ratio within 3e-6 of 1: passed through
  rig.bridge->set_drift_rate_ppb(5000);
  const uint64_t before = rig.bridge->counters().rx_read_samples;
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 512, 2));
  // Ratio 0.999995: the 512 output frames sit at ring positions 0, 0.999995, ... 510.997445, so
  // they need ring frames 0..510, 511 frames (a bypass would read 512); the next position
  // (511.99744) waits for the next pull.
  EXPECT_EQ(rig.bridge->counters().rx_read_samples - before, 511u * 2);
  rig.bridge->set_drift_rate_ppb(200000);  // beyond 100,000 ppb: not corrected on the receive side
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 512, 2));
  EXPECT_EQ(out, pattern(512, 2, 1023));
}

// A ramp that float holds exactly: frame i carries i / 1024 in channel 0 and -i / 1024 in channel 1,
// so every linear interpolation of it lies on the line and a skipped or repeated frame shows as a
// step of twice or none of the expected size.
constexpr float kRampSlope = 1.0f / 1024.0f;

std::vector<float> ramp(uint64_t first, uint32_t frames) {
  std::vector<float> v(size_t(frames) * 2);
  for (uint32_t f = 0; f < frames; ++f) {
    v[size_t(f) * 2] = float(first + f) * kRampSlope;
    v[size_t(f) * 2 + 1] = -float(first + f) * kRampSlope;
  }
  return v;
}

// The ramp as the server sends it: the receive path plays nothing beyond +-4.0, so it starts again
// from 0 every kSawPeriod frames (at 2.0). A frame interpolated between two frames across such a
// restart lies off the line; saw_restart_near tells the frames whose step may show one.
constexpr uint32_t kSawPeriod = 2048;

std::vector<float> sawtooth(uint64_t first, uint32_t frames) {
  std::vector<float> v(size_t(frames) * 2);
  for (uint32_t f = 0; f < frames; ++f) {
    v[size_t(f) * 2] = float((first + f) % kSawPeriod) * kRampSlope;
    v[size_t(f) * 2 + 1] = -float((first + f) % kSawPeriod) * kRampSlope;
  }
  return v;
}

// True when the ring position of a delivered frame or of the one before it is within two frames of
// a restart of the sawtooth.
bool saw_restart_near(double position) {
  const double p = std::fmod(position, double(kSawPeriod));
  return p < 3.0 || p > double(kSawPeriod) - 2.0;
}

// Builds the rig's bridge again after writing a receive depth file with rx_trim_ms trim_ms, so
// that long runs of pulls larger than the default 3 ms trim depth are not trimmed.
void rebuild_with_trim_depth(BridgeRig& rig, uint32_t trim_ms) {
  ASSERT_TRUE(test::write_file(rig.dir.file("kel_rx_depth"), "rx_trim_ms " + std::to_string(trim_ms) + "\n"));
  driver::NetworkBridgeCollaborators c;
  c.sockets = rig.sockets;
  c.clock = [&rig] { return rig.clock.now_ns(); };
  c.rx_depth_path = rig.dir.file("kel_rx_depth");
  c.node_uid_path = rig.dir.file("node_uid");
  c.driver_config_path = rig.dir.file("driver_config.json");
  c.serve_ipc = false;
  c.announce = false;
  c.ptp.ptp_disabled = [] { return true; };
  c.interface_table = [](bool) { return std::shared_ptr<const net::InterfaceTable>(); };
  c.threads = false;
  c.realtime = false;
  rig.bridge.reset();
  rig.bridge = std::make_unique<driver::NetworkBridge>(rig.log.log(), c);
  ASSERT_EQ(rig.bridge->rx_trim_ms(), trim_ms);
}

struct DriftCase {
  double rate_ppb;
  uint32_t frames;  // per call
  uint32_t calls;
};

class BridgeDriftAccounting : public ::testing::TestWithParam<DriftCase> {};

TEST_P(BridgeDriftAccounting, PullsReadTheRingAtTheDriftRatioAndDeliverFullContinuousBuffers) {
  const DriftCase c = GetParam();
  BridgeRig rig;
  rebuild_with_trim_depth(rig, 1000);
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2, "10.0.0.5")));  // remote, PTP not locked
  rig.bridge->set_drift_rate_ppb(c.rate_ppb);
  const double ratio = 1.0 - c.rate_ppb * 1e-9;  // ring frames per delivered frame
  uint64_t fed = 0;
  uint32_t sequence = 1;
  std::vector<float> out(size_t(c.frames) * 2);
  double last = std::nan("");
  uint64_t delivered = 0;
  for (uint32_t call = 0; call < c.calls; ++call) {
    // Keep just enough in the ring for this pull, so it never runs dry and is never trimmed.
    while (fed - rig.bridge->counters().rx_read_samples / 2 < uint64_t(c.frames * ratio) + 4) {
      rig.from_server(test::audio_datagram(sequence++, 2, 256, sawtooth(fed, 256)));
      fed += 256;
    }
    ASSERT_TRUE(rig.bridge->pull_audio(out.data(), c.frames, 2));
    for (uint32_t f = 0; f < c.frames; ++f) {
      const float v = out[size_t(f) * 2];
      ASSERT_EQ(out[size_t(f) * 2 + 1], -v) << "call " << call << " frame " << f;
      if (delivered + f == 0) {
        ASSERT_EQ(v, 0.0f);
      } else if (!saw_restart_near(double(delivered + f) * ratio)) {
        ASSERT_NEAR(v - last, ratio * kRampSlope, 0.05 * kRampSlope) << "call " << call << " frame " << f;
      }
      last = v;
    }
    delivered += c.frames;
    const double consumed = double(rig.bridge->counters().rx_read_samples / 2);
    ASSERT_LE(std::fabs(consumed - double(delivered) * ratio), 1.0) << "call " << call;
  }
  const BridgeCounters counters = rig.bridge->counters();
  EXPECT_EQ(counters.rx_underruns, 0u);
  EXPECT_EQ(counters.trims, 0u);
  // The correction acts in both directions: the ring gives up fewer frames than are delivered
  // when the ratio is below 1 and more when it is above.
  const double drift = double(delivered) * std::fabs(1.0 - ratio);
  if (drift >= 2.0) {
    const int64_t surplus = int64_t(counters.rx_read_samples / 2) - int64_t(delivered);
    EXPECT_EQ(surplus < 0, ratio < 1.0);
    EXPECT_NE(surplus, 0);
  }
}

TEST_P(BridgeDriftAccounting, PushesSendInputTimesTheReciprocalRatioWithoutRepeatsOrGaps) {
  const DriftCase c = GetParam();
  BridgeRig rig;
  driver::BridgeConfig config = BridgeRig::config(2, "10.0.0.5");
  config.block_frames = 1;  // one frame per datagram: every frame written to the ring is seen
  ASSERT_TRUE(rig.bridge->start(config));
  rig.bridge->set_drift_rate_ppb(c.rate_ppb);
  rig.sockets->take_sent();
  // The receive side reads 1 - rate ring frames per delivered frame and the send side writes as
  // many network frames per pushed frame: its resampler runs at the reciprocal of the receive one.
  const double x = 1.0 - c.rate_ppb * 1e-9;
  uint64_t pushed = 0;
  uint64_t sent = 0;
  double last = std::nan("");
  for (uint32_t call = 0; call < c.calls; ++call) {
    // The ramp starts one step above 0: a one-frame push whose only output is an exact 0 while its
    // input is not would trip the guard that resets a resampler turning signal into silence.
    ASSERT_TRUE(rig.bridge->push_audio(ramp(pushed + 1, c.frames).data(), c.frames, 2));
    pushed += c.frames;
    uint64_t packets = rig.bridge->counters().tx_packets;
    for (;;) {
      rig.bridge->run_tx_pass();
      const uint64_t now = rig.bridge->counters().tx_packets;
      if (now == packets) break;
      packets = now;
    }
    for (const auto& d : rig.sockets->take_sent()) {
      if (!test::is_audio(d.bytes)) continue;
      ASSERT_EQ(d.bytes.size(), 32u + 2 * sizeof(float));
      float v[2];
      std::memcpy(v, d.bytes.data() + 32, sizeof v);
      ASSERT_EQ(v[1], -v[0]) << "frame " << sent;
      if (sent == 0) {
        ASSERT_EQ(v[0], kRampSlope);
      } else {
        ASSERT_NEAR(v[0] - last, kRampSlope / x, 0.05 * kRampSlope) << "frame " << sent;
      }
      last = v[0];
      ++sent;
    }
    // One frame later than the input (the positions after a block's last frame wait for the next).
    ASSERT_LE(std::fabs(double(sent) - double(pushed - 1) * x), 1.0) << "call " << call;
  }
  if (double(pushed) * std::fabs(x - 1.0) >= 3.0) {
    EXPECT_EQ(sent > pushed, x > 1.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    DriftRates, BridgeDriftAccounting,
    ::testing::Values(DriftCase{5000, 512, 1000}, DriftCase{-5000, 512, 1000}, DriftCase{100000, 512, 200},
                      DriftCase{-100000, 512, 200}, DriftCase{100000, 4096, 30}, DriftCase{-100000, 2155, 50},
                      DriftCase{100000, 1, 600}, DriftCase{-100000, 37, 400}));

TEST(BridgeExchange, TestSignalGoesIntoTheRequestedOutputChannel) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  rig.sockets->take_sent();
  rig.from_server(test::kerc(3, 2));  // channel 2, seed 0 -> 0x12345678
  rig.bridge->run_service_pass();
  EXPECT_EQ(rig.bridge->test_channel(), 2u);
  std::vector<float> zeros(64 * 2, 0.0f);
  ASSERT_TRUE(rig.bridge->push_audio(zeros.data(), 64, 2));
  rig.bridge->run_tx_pass();
  std::vector<float> payload;
  for (const auto& d : rig.sockets->take_sent())
    if (test::is_audio(d.bytes)) payload.assign(reinterpret_cast<const float*>(d.bytes.data() + 32),
                                                reinterpret_cast<const float*>(d.bytes.data() + d.bytes.size()));
  ASSERT_EQ(payload.size(), 128u);  // channel-major: channel 1 then channel 2
  PrbsGenerator reference(PrbsGenerator::kDefaultSeed, 48000);
  for (uint32_t f = 0; f < 64; ++f) {
    EXPECT_EQ(payload[f], 0.0f);
    EXPECT_EQ(payload[64 + f], reference.next()) << f;
  }
}

TEST(BridgeExchange, TestSignalForAChannelBeyondTheStreamIsNotWritten) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  rig.from_server(test::kerc(3, 3));
  rig.bridge->run_service_pass();
  rig.sockets->take_sent();
  std::vector<float> ones(64 * 2, 0.25f);
  ASSERT_TRUE(rig.bridge->push_audio(ones.data(), 64, 2));
  rig.bridge->run_tx_pass();
  for (const auto& d : rig.sockets->take_sent()) {
    if (!test::is_audio(d.bytes)) continue;
    const float* p = reinterpret_cast<const float*>(d.bytes.data() + 32);
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(p[i], 0.25f);
  }
}

TEST(BridgeExchange, SendWindowKeepsTheServerTagAndMarksTheStatus) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8)));
  rig.bridge->run_service_pass();
  rig.bridge->set_send_window(0, 5);
  const SendWindow w = SendWindow::from_word(rig.bridge->send_window().word);
  EXPECT_EQ(w.first, 0);
  EXPECT_EQ(w.last, 5);
  EXPECT_FALSE(rig.bridge->send_window().valid);
  EXPECT_TRUE(rig.bridge->status_dirty());
  rig.bridge->clear_status_dirty();
  rig.bridge->set_send_window(0, 5);
  EXPECT_FALSE(rig.bridge->status_dirty());
}

TEST(BridgeExchange, ProductionWindowMeasuresTheHostRate) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(2)));
  std::vector<float> block(480 * 2, 0.0f);
  for (int i = 0; i <= 3000; ++i) {  // 480 frames every 10 ms for 30 s: exactly 48000 Hz
    ASSERT_TRUE(rig.bridge->push_audio(block.data(), 480, 2));
    rig.clock.advance_ns(10'000'000);
  }
  EXPECT_NEAR(rig.bridge->counters().production_ppm, 0.0, 1.0);
  EXPECT_FALSE(rig.bridge->counters().production_suspect);
  for (int i = 0; i <= 3000; ++i) {  // twice as many frames: implausible
    ASSERT_TRUE(rig.bridge->push_audio(block.data(), 480, 2));
    ASSERT_TRUE(rig.bridge->push_audio(block.data(), 480, 2));
    rig.clock.advance_ns(10'000'000);
  }
  EXPECT_TRUE(rig.bridge->counters().production_suspect);
  EXPECT_EQ(rig.bridge->counters().suspect_windows, 1u);
  EXPECT_EQ(rig.bridge->counters().production_ppm, 0.0);
}

TEST(BridgeExchange, IoPathDoesNotAllocate) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(8, "10.0.0.5")));
  rig.from_server(test::kerc(3, 1));
  rig.bridge->run_service_pass();
  feed(rig, 1, 4096, 8);
  std::vector<float> in = pattern(4096, 8);
  std::vector<float> out(4096 * 8);
  rig.bridge->set_drift_rate_ppb(5000);
  test::AllocationCounter counter;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(rig.bridge->push_audio(in.data(), 256, 8));
    ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 256, 8));
    rig.bridge->set_send_window(0, 7);
  }
  ASSERT_TRUE(rig.bridge->push_audio(in.data(), 4096, 8));
  ASSERT_TRUE(rig.bridge->pull_audio(out.data(), 4096, 8));
  EXPECT_EQ(counter.count(), 0u);
}

TEST(BridgeExchange, ConcurrentPullsSurviveResamplerStateReplacement) {
  BridgeRig rig;
  ASSERT_TRUE(rig.bridge->start(BridgeRig::config(4, "10.0.0.5")));
  rig.bridge->set_drift_rate_ppb(5000);
  std::atomic<bool> done{false};
  std::thread io([&] {
    std::vector<float> out(512 * 4);
    std::vector<float> in(512 * 4, 0.1f);
    while (!done.load()) {
      rig.bridge->pull_audio(out.data(), 512, 4);
      rig.bridge->push_audio(in.data(), 512, 4);
    }
  });
  for (int i = 0; i < 400; ++i) rig.bridge->set_channel_count(i % 2 == 0 ? 2 : 4);
  done.store(true);
  io.join();
  rig.bridge->stop();
  EXPECT_EQ(rig.bridge->retired_resampler_states(), 0u);
}

TEST(BridgeExchange, ReplacedStateStaysAliveWhileAnAudioReaderIsInside) {
  BridgeRig rig;
  rig.bridge->rebuild_resampler(4);
  {
    NetworkBridge::AudioReaderScope reader(*rig.bridge);
    for (int i = 0; i < 20; ++i) rig.bridge->rebuild_resampler(uint32_t(2 + i % 2));
    EXPECT_EQ(rig.bridge->retired_resampler_states(), 20u);
  }
  rig.bridge->rebuild_resampler(8);
  EXPECT_EQ(rig.bridge->retired_resampler_states(), 0u);
  EXPECT_EQ(rig.bridge->resampler_channels(), 8u);
}

TEST(AudioFade, FadesSpanThirtyTwoFramesOrTheWholeShortBuffer) {
  std::vector<float> b(40 * 2, 1.0f);
  fade_out(b.data(), 40, 2);
  EXPECT_EQ(b[0], 1.0f);
  EXPECT_EQ(b[7 * 2], 1.0f);
  EXPECT_FLOAT_EQ(b[8 * 2], fade_out_gain(1, 32));
  EXPECT_EQ(b[39 * 2 + 1], 0.0f);
  std::vector<float> c(4, 1.0f);
  fade_in(c.data(), 4, 1);
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_FLOAT_EQ(c[2], fade_in_gain(2, 4));
  fade_in(nullptr, 4, 1);
  fade_out(c.data(), 0, 1);
}

TEST(HotChannelsLog, ListsChannelsAboveTheThresholdOneBased) {
  std::vector<float> s(4 * 8, 0.0f);
  s[1 * 8 + 0] = 0.5f;
  s[2 * 8 + 2] = -0.01f;
  s[3 * 8 + 5] = 0.004f;  // not above
  char line[256];
  format_hot_channels(line, sizeof line, "TX", s.data(), 4, 8);
  EXPECT_STREQ(line, "TX hot(nch=8): 1,3");
  std::vector<float> quiet(4 * 8, 0.0f);
  format_hot_channels(line, sizeof line, "RX", quiet.data(), 4, 8);
  EXPECT_STREQ(line, "RX hot: none (nch=8)");
  format_hot_channels(line, sizeof line, "RX", quiet.data(), 0, 8);
  EXPECT_STREQ(line, "RX hot: none (nch=8)");
  EXPECT_EQ(format_hot_channels(line, sizeof line, "RX", quiet.data(), 4, 0), 0u);
  EXPECT_EQ(format_hot_channels(line, sizeof line, "RX", quiet.data(), 4, 257), 0u);
}

TEST(HotChannelsLog, LongListsStopAfterFourHundredNinetyFiveCharacters) {
  std::vector<float> s(256, 1.0f);
  char line[1024];
  format_hot_channel_mask(line, sizeof line, "TX", hot_channel_mask(s.data(), 1, 256), 256);
  const std::string text(line);
  const std::string list = text.substr(std::string("TX hot(nch=256): ").size());
  EXPECT_GT(list.size(), 495u);
  EXPECT_LT(list.size(), 500u);
  EXPECT_EQ(list.rfind("1,2,3,", 0), 0u);
}

}  // namespace
}  // namespace kel::driver
