// The stagebox transport driven turn by turn: fake sockets, a settable clock, no threads; every
// datagram it sends is captured through the send hook.
#include "driver/stagebox/udp_stagebox_transport.h"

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
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver {
namespace {

using test::audio_bytes;
using test::control_bytes;
using test::ip;
using test::lan_rig;
using test::is_control;
using test::ManualRig;
using test::SendCapture;
using test::Sent;
using test::status_bytes;

const uint32_t kTransportBox = ip(10, 0, 0, 9);
const uint32_t kTransportHost = ip(10, 0, 0, 2);


// The announcement bytes of a DirectHost name, laid out by hand.
std::vector<uint8_t> announce_bytes(const std::string& name, uint16_t port) {
  std::vector<uint8_t> b(77, 0);
  b[0] = 0x21, b[1] = 0x4C, b[2] = 0x45, b[3] = 0x4B;
  b[4] = 5;
  b[5] = uint8_t(port >> 8), b[6] = uint8_t(port);
  b[7] = uint8_t(port >> 8), b[8] = uint8_t(port);
  std::memcpy(b.data() + 13, name.data(), name.size());
  return b;
}

StageboxStatusContent owned_by(uint32_t address, uint16_t port, uint8_t state, uint32_t uid) {
  StageboxStatusContent c;
  c.data_port = 6138;
  c.owner_address = address;
  c.owner_port = port;
  c.owner_state = state;
  c.owner_uid = uid;
  return c;
}

std::vector<float> frames_of(size_t frames, uint32_t channels, float base = 0.0f) {
  std::vector<float> v(frames * channels);
  for (size_t f = 0; f < frames; ++f)
    for (uint32_t c = 0; c < channels; ++c) v[f * channels + c] = base + float(f) + float(c) / 100.0f;
  return v;
}

// The frame of a 32-frame block that a gap's frame j repeats: the block played forwards and back.
size_t mirrored_frame_of_32(size_t j) {
  const size_t q = j % 64;
  return q < 32 ? 31 - q : q - 32;
}

// Frame 0 of the block written after a gap of gap_frames fades in from the repeated block (last):
// the first of 17 steps.
void expect_fades_in_from(const std::vector<float>& next, const std::vector<float>& plain,
                          const std::vector<float>& last, size_t gap_frames, uint32_t channels) {
  const float w = 1.0f / 17.0f;
  const size_t m = mirrored_frame_of_32(gap_frames);
  for (uint32_t c = 0; c < channels; ++c)
    EXPECT_FLOAT_EQ(next[c], plain[c] * w + last[m * channels + c] * (1.0f - w)) << c;
}

// The samples of the KEL2 datagrams in sent, put back into frames x channels (frame-major payloads).
std::vector<float> reassemble(const std::vector<Sent>& sent, uint32_t channels, uint32_t frames) {
  std::vector<float> out(size_t(frames) * channels, NAN);
  for (const Sent& s : sent) {
    AudioDatagram a;
    if (parse_audio_datagram(s.bytes.data(), s.bytes.size(), &a) != AudioParseStatus::Ok) continue;
    for (uint16_t f = 0; f < a.header.frames; ++f)
      for (uint16_t c = 0; c < a.header.channels; ++c)
        out[size_t(f) * channels + a.header.first_channel + c] = a.sample(size_t(f) * a.header.channels + c);
  }
  return out;
}

std::vector<Sent> only_audio(const std::vector<Sent>& sent) {
  std::vector<Sent> out;
  for (const Sent& s : sent)
    if (s.bytes.size() >= 4 && std::memcmp(s.bytes.data(), "2LEK", 4) == 0) out.push_back(s);
  return out;
}

// ---- Addressing --------------------------------------------------------------------------------

TEST(UdpStageboxTransport, AutoOrEmptyAddressFallsBackToTheDefaultBoxAndFollowsBeacons) {
  ManualRig rig;
  for (const char* word : {"auto", ""}) {
    auto t = rig.make();
    DriverConfig config;
    config.stagebox_ip = word;
    t->load_box_from_config(config);
    const BoxAddressing a = t->box_addressing();
    EXPECT_EQ(a.box_address, "192.168.10.50") << word;
    EXPECT_TRUE(a.auto_address) << word;
    EXPECT_EQ(t->box_endpoint(), (uint64_t{ip(192, 168, 10, 50)} << 32) | 6138u) << word;
  }
  auto t = rig.make();
  DriverConfig config;
  config.stagebox_ip = "AUTO";
  t->load_box_from_config(config);
  EXPECT_EQ(t->box_addressing().box_address, "AUTO");
  EXPECT_FALSE(t->box_addressing().auto_address);
  EXPECT_EQ(t->box_endpoint() >> 32, 0u) << "not an address: no destination";
}

TEST(UdpStageboxTransport, EmptyConstructorAddressReadsTheConfigurationFile) {
  ManualRig rig;
  UdpStageboxTransport t("", 7000, 6134, rig.collaborators());
  EXPECT_EQ(t.box_addressing().box_address, "192.168.10.50");
  EXPECT_EQ(t.box_endpoint() & 0xFFFF, 6138u) << "the box port stays 6138";
}

TEST(UdpStageboxTransport, ConfiguredNodeOnlyFillsAnEmptyNodeWhileTheInterfaceAlwaysFollows) {
  ManualRig rig;
  auto t = rig.make();
  DriverConfig config;
  config.stagebox_ip = "10.0.0.9";
  config.stagebox_node = "box-a";
  config.stagebox_interface = "eth1";
  t->load_box_from_config(config);
  EXPECT_EQ(t->box_addressing().node, "box-a");
  t->set_node("box-b");
  config.stagebox_node = "box-c";
  config.stagebox_interface = "";
  t->load_box_from_config(config);
  EXPECT_EQ(t->box_addressing().node, "box-b");
  EXPECT_EQ(t->box_addressing().interface_name, "");
}

TEST(UdpStageboxTransport, SourceRouteAndHostAddressFollowTheBoxSubnet) {
  ManualRig rig = lan_rig();
  rig.sockets->probed_address = ip(172, 16, 0, 5);
  auto t = rig.make("10.0.0.9");
  EXPECT_EQ(t->local_address(), 0u) << "a stopped transport queries no routes";
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_EQ(t->source_route(), (SourceRoute{kTransportHost, 3}));
  EXPECT_EQ(t->local_address(), kTransportHost);
  t->set_box_address("192.168.10.50");  // on no local subnet: the routing table chooses
  EXPECT_EQ(t->source_route(), SourceRoute{});
  EXPECT_EQ(t->local_address(), ip(172, 16, 0, 5)) << "the probe names the host's address";
}

// The transmit thread claims a box as soon as its endpoint is published, and the status that
// answers is judged by this host's address toward the box: that address must be known first.
TEST(UdpStageboxTransport, TheHostsAddressTowardANewBoxIsKnownBeforeTheBoxCanBeClaimed) {
  ManualRig rig = lan_rig();
  rig.sockets->interfaces.push_back({ip(10, 77, 0, 1), ip(255, 255, 255, 0), 4});
  auto t = rig.make("10.0.0.9");
  ASSERT_TRUE(t->start(48000, 256));
  uint32_t endpoint_seen_while_routing = 0;
  rig.sockets->on_route_query = [&] { endpoint_seen_while_routing = uint32_t(t->box_endpoint() >> 32); };
  t->set_box_address("10.77.0.2");
  EXPECT_EQ(endpoint_seen_while_routing, ip(10, 0, 0, 9)) << "the new box was published before its route";
  EXPECT_EQ(uint32_t(t->box_endpoint() >> 32), ip(10, 77, 0, 2));
  EXPECT_EQ(t->local_address(), ip(10, 77, 0, 1));
  rig.sockets->on_route_query = nullptr;
}

// ---- Latency mode and playout margin -----------------------------------------------------------

TEST(UdpStageboxTransport, LatencyModeTellsItsSourceAndValue) {
  struct Case {
    const char* name;
    int file;  // -1 none, 0 reserve, 1 low
    int box;   // -1 no status, 0 status without latency byte, 1 reserve, 2 low
    uint16_t expected;
  } cases[] = {
      {"nothing known", -1, -1, 0},     {"box low", -1, 2, 0x101},        {"box reserve", -1, 1, 0x100},
      {"old status", -1, 0, 0},         {"file low over box", 1, 1, 0x201}, {"file reserve", 0, 2, 0x200},
  };
  for (const Case& c : cases) {
    ManualRig rig = lan_rig();
    auto t = rig.make();
    ASSERT_TRUE(t->start(48000, 256));
    if (c.box >= 0) {
      StageboxStatusContent s;
      s.data_port = 6138;
      s.low_latency = c.box == 2;
      std::vector<uint8_t> bytes = status_bytes(s);
      if (c.box == 0) bytes[4] = 17;  // version 17: no latency byte
      rig.sockets->deliver(bytes, kTransportBox);
      t->rx_turn(false);
    }
    if (c.file >= 0) {
      t->set_latency_mode_file(c.file == 1);
      t->playout().tuning().set_file_latency_mode(c.file == 1);
    }
    EXPECT_EQ(t->latency_mode(), c.expected) << c.name;
    t->stop();
  }
}

TEST(UdpStageboxTransport, BoxLatencyModeChangeRaisesTheFlagOnce) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  StageboxStatusContent s;
  s.data_port = 6138;
  s.low_latency = true;
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  t->rx_turn(false);
  EXPECT_TRUE(t->take_latency_mode_changed());
  EXPECT_FALSE(t->take_latency_mode_changed());
  EXPECT_EQ(t->playout().tuning().margin_pair(PlayoutTuning::kBoxPair), (MarginPair{3, 6}));
  std::vector<uint8_t> old = status_bytes(s);
  old[4] = 17;
  rig.sockets->deliver(old, kTransportBox);
  t->rx_turn(false);
  EXPECT_EQ(t->box_latency_mode(), 0);
  EXPECT_TRUE(t->take_latency_mode_changed());
  EXPECT_EQ(t->playout().tuning().margin_pair(PlayoutTuning::kBoxPair), (MarginPair{4, 6}));
}

TEST(UdpStageboxTransport, PlayoutMarginFollowsQuantumAndHalfQuantaRules) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t packet_frames;
    uint32_t host;
    uint32_t override_half;
    int file;  // -1 none, else low flag
    uint32_t quantum;
    uint32_t margin;
  } cases[] = {
      {"48k small IO", 48000, 16, 16, 0, -1, 16, 32},
      {"96k small IO is at least 32", 96000, 16, 16, 0, -1, 32, 64},
      {"IO above packets", 48000, 64, 256, 0, -1, 256, 512},
      {"packets above IO", 48000, 64, 32, 0, -1, 64, 128},
      {"override three half quanta", 48000, 64, 256, 3, -1, 256, 384},
      {"file low pair", 48000, 64, 256, 0, 1, 256, 384},
      {"file reserve pair", 48000, 64, 256, 0, 0, 256, 512},
  };
  for (const Case& c : cases) {
    ManualRig rig;
    auto t = rig.make();
    t->set_sample_rate(c.rate);
    t->playout().configure(18, c.packet_frames, 1500);
    t->playout().tuning().set_fw_margin_half_quanta(c.override_half);
    if (c.file >= 0) t->playout().tuning().set_file_latency_mode(c.file == 1);
    const PlayoutMargin m = t->playout_margin(c.host);
    EXPECT_EQ(m.quantum_frames, c.quantum) << c.name;
    EXPECT_EQ(m.margin_frames, c.margin) << c.name;
  }
}

// ---- Rate and geometry -------------------------------------------------------------------------

TEST(UdpStageboxTransport, SameRateWithoutPendingResetTouchesNothing) {
  ManualRig rig;
  auto t = rig.make();
  const uint64_t tx = t->tx_generation();
  const uint64_t playout = t->playout().configure_generation();
  t->set_sample_rate(48000);
  EXPECT_EQ(t->tx_generation(), tx);
  EXPECT_EQ(t->playout().configure_generation(), playout);
  t->set_sample_rate(96000);
  EXPECT_EQ(t->tx_generation(), tx + 1);
  EXPECT_GT(t->playout().configure_generation(), playout);
  EXPECT_EQ(t->playout().tuning().sample_rate(), 96000u);
}

TEST(UdpStageboxTransport, StatusGeometryIsPublishedAndAppliedToTheChannelCounts) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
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
  t->rx_turn(false);
  EXPECT_EQ(t->geometry_generation(), 1u) << "an unchanged status changes nothing";
  const StageboxGeometry g = t->geometry();
  EXPECT_EQ(g.inputs, 24);
  EXPECT_EQ(g.outputs, 16);
  EXPECT_EQ(g.per_rate_inputs[3], 10) << "the later entry for a rate wins";
  EXPECT_EQ(g.per_rate_outputs[3], 6);
  EXPECT_STREQ(g.model, "UFX");
  EXPECT_STREQ(g.card_name, "Fireface UFX II");

  const uint64_t tx = t->tx_generation();
  t->apply_geometry(g);
  EXPECT_EQ(t->input_channels(), 24u);
  EXPECT_EQ(t->playout().channels(), 24);
  EXPECT_EQ(t->output_channels(), 16u);
  EXPECT_EQ(t->tx_generation(), tx + 1) << "an output count change resets the ring";
  t->set_sample_rate(96000);
  EXPECT_EQ(t->input_channels(), 10u) << "the per-rate count of the new rate";
}

TEST(UdpStageboxTransport, BoxRateIsTakenFromItsStatusBeforeAnyAudio) {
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
    t->rx_turn(false);
    EXPECT_EQ(t->geometry().rate, c.rate) << c.what;
    EXPECT_EQ(t->geometry().inputs, c.inputs) << c.what;
  }
}

TEST(UdpStageboxTransport, AudioRateBecomesTheGeometryRateEvenWithoutAClaim) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  rig.sockets->deliver(audio_bytes(1, 18, 16, 96000), kTransportBox);
  rig.sockets->deliver(audio_bytes(2, 18, 16, 44000), kTransportBox);  // not a table rate
  t->rx_turn(false);
  EXPECT_EQ(t->geometry().rate, 96000u);
  EXPECT_EQ(t->geometry_generation(), 1u);
  EXPECT_EQ(t->playout().fill_frames(), 0u) << "audio is played only while claiming";
}

// ---- Transmit path -----------------------------------------------------------------------------

TEST(UdpStageboxTransport, WriteBeforeStartAcceptsNothing) {
  ManualRig rig;
  auto t = rig.make();
  auto block = frames_of(32, 14);
  EXPECT_EQ(t->write_frames(block.data(), 32, 14), 0u);
}

TEST(UdpStageboxTransport, PacketOfQueuedFramesLeavesAsFrameMajorSlices) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  const auto original = block;
  ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
  EXPECT_EQ(t->tx_turn(), UdpStageboxTransport::TxWait::kNone);
  const auto audio = only_audio(capture.take());
  ASSERT_EQ(audio.size(), 2u) << "8 + 6 channels of 32 frames at MTU 1500";
  AudioDatagram a;
  ASSERT_EQ(parse_audio_datagram(audio[1].bytes.data(), audio[1].bytes.size(), &a), AudioParseStatus::Ok);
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
  EXPECT_EQ(t->datagrams_sent(), 2u);
  EXPECT_EQ(t->tx_turn(), UdpStageboxTransport::TxWait::kIdle);
}

TEST(UdpStageboxTransport, MediaTimeModeStampsAndGatedModeHoldsAudioBack) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  TransmitClockSource clock;
  clock.timestamp_mode = 2;
  clock.media_time = [](void*) -> uint64_t { return 123456789; };
  t->set_transmit_clock(clock);
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->tx_turn();
  auto audio = only_audio(capture.take());
  ASSERT_FALSE(audio.empty());
  AudioDatagram a;
  ASSERT_EQ(parse_audio_datagram(audio[0].bytes.data(), audio[0].bytes.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.header.timestamp_ns, 123456789u);
  EXPECT_EQ(a.header.flags, FLAG_FRAME_MAJOR | FLAG_MEDIA_TIME);

  clock.timestamp_mode = 1;
  clock.clock_ready = [](void*) { return false; };
  t->set_transmit_clock(clock);
  t->write_frames(block.data(), 32, 14);
  rig.clock->advance_ms(1000);
  EXPECT_EQ(t->tx_turn(), UdpStageboxTransport::TxWait::kGated);
  const auto sent = capture.take();
  EXPECT_TRUE(only_audio(sent).empty());
  EXPECT_TRUE(!sent.empty() && is_control(sent.back(), 13)) << "echo requests still go out";
}

// A request to send what is written is answered by the first turn after it that may drain the
// ring (the owner's turns here, on a thread of their own); a gated turn sends no audio and does not
// answer, and without turns or while stopped the request ends by its time limit or at once.
TEST(UdpStageboxTransport, SendingWhatIsWrittenIsAnsweredOnlyByATurnThatDrains) {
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
      t->set_transmit_clock(clock);
    }
    auto block = frames_of(32, 14);
    if (k.started) {
      ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
    }
    std::atomic<bool> quit{false};
    std::thread turns;
    if (k.turns) {
      turns = std::thread([&] {
        while (!quit.load()) {
          t->tx_turn();
          std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      });
    }
    EXPECT_EQ(t->send_written_output(k.answered ? 2'000'000'000 : 20'000'000), k.answered);
    quit.store(true);
    if (turns.joinable()) turns.join();
    const size_t audio = only_audio(capture.take()).size();
    EXPECT_EQ(audio, k.answered ? 2u : 0u) << "8 + 6 channels of 32 frames at MTU 1500";
    EXPECT_EQ(t->datagrams_sent(), audio);
  }
}

TEST(UdpStageboxTransport, ChannelCountChangeResetsTheRingInsteadOfReframing) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(64);
  auto block = frames_of(32, 14);
  ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
  const uint64_t g = t->tx_generation();
  auto wide = frames_of(32, 16);
  ASSERT_EQ(t->write_frames(wide.data(), 32, 16), 32u);
  EXPECT_EQ(t->tx_generation(), g + 1);
  EXPECT_EQ(t->output_channels(), 16u);
  EXPECT_EQ(t->tx_fill_samples(), 32u * 16u) << "the 14-channel frames were dropped, not re-framed";
}

// The largest geometry a box may announce, at each rate: every output frame of every IO buffer
// leaves, whether the transmit thread takes each buffer as it comes or two at once.
TEST(UdpStageboxTransport, EveryOutputFrameLeavesAtTheLargestGeometry) {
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
    t->apply_geometry(g);
    ASSERT_EQ(t->output_channels(), k.outputs);
    t->set_packet_frames(64);
    t->set_host_buffer_frames(k.buffer_frames);
    SendCapture capture;
    const auto block = frames_of(k.buffer_frames, k.outputs);
    const int cycles = 8;
    uint64_t written = 0;
    uint64_t samples_sent = 0;
    uint32_t next_sequence = 0;
    for (int cycle = 0; cycle < cycles; ++cycle) {
      auto copy = block;
      written += t->write_frames(copy.data(), k.buffer_frames, k.outputs);
      if ((cycle + 1) % k.buffers_per_turn != 0) continue;
      t->tx_turn();
      for (const Sent& s : only_audio(capture.take())) {
        AudioDatagram a;
        ASSERT_EQ(parse_audio_datagram(s.bytes.data(), s.bytes.size(), &a), AudioParseStatus::Ok);
        if (a.header.first_channel == 0) {
          ASSERT_EQ(a.header.sequence, next_sequence++);
        }
        samples_sent += uint64_t(a.header.frames) * a.header.channels;
      }
    }
    EXPECT_EQ(written, uint64_t(cycles) * k.buffer_frames);
    EXPECT_EQ(samples_sent, uint64_t(cycles) * k.buffer_frames * k.outputs);
    EXPECT_EQ(next_sequence, cycles * k.buffer_frames / 64);
    EXPECT_EQ(t->tx_full_dropped_samples(), 0u);
    EXPECT_EQ(t->frame_drops(), 0u);
  }
}

TEST(UdpStageboxTransport, FullRingDropsAreCounted) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(64);
  const uint32_t capacity = t->tx_capacity_samples();
  auto block = frames_of(512, 14);
  const int writes = int(capacity / (512u * 14u)) + 2;
  size_t accepted = 0;
  for (int i = 0; i < writes; ++i) accepted += t->write_frames(block.data(), 512, 14);
  EXPECT_EQ(accepted, capacity / 14u);
  EXPECT_EQ(t->tx_full_dropped_samples(), uint64_t(writes) * 512u * 14u - accepted * 14u);
  // Every write that lost samples counts once where the drops line and the telemetry page read it.
  const uint64_t short_writes = uint64_t(writes) - capacity / (512u * 14u);
  EXPECT_EQ(t->frame_drops(), short_writes);
  TelemetrySnapshot s = TelemetrySnapshot::blank();
  t->fill_telemetry(s);
  EXPECT_EQ(s.tx_frame_drops, short_writes);
  // A concealed gap that finds the ring full counts once as well.
  t->fill_output_gap(256, 14);
  EXPECT_EQ(t->frame_drops(), short_writes + 1);
}

TEST(UdpStageboxTransport, GapIsConcealedWithTheMirroredLastBlockAndTheNextBlockFadesIn) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  const auto last = block;
  t->write_frames(block.data(), 32, 14);
  t->tx_turn();
  capture.take();
  t->fill_output_gap(100, 13);  // another channel count: nothing
  EXPECT_EQ(t->tx_fill_samples(), 0u);
  t->fill_output_gap(100, 14);
  EXPECT_EQ(t->tx_fill_samples(), 100u * 14u);
  t->tx_turn();
  const auto audio = only_audio(capture.take());
  ASSERT_EQ(audio.size(), 6u) << "three packets of two datagrams";
  for (size_t p = 0; p < 3; ++p) {
    const std::vector<Sent> one(audio.begin() + long(2 * p), audio.begin() + long(2 * p + 2));
    const auto got = reassemble(one, 14, 32);
    for (size_t f = 0; f < 32; ++f) {
      const size_t j = p * 32 + f;
      ASSERT_EQ(got[f * 14 + 5], last[mirrored_frame_of_32(j) * 14 + 5]) << j;
    }
  }
  auto next = frames_of(28, 14, 100.0f);
  const auto plain = next;
  t->write_frames(next.data(), 28, 14);
  expect_fades_in_from(next, plain, last, 100, 14);
  EXPECT_EQ(next[16 * 14], plain[16 * 14]);
}

// The block a gap repeats is the last one written, wherever it lies: across the end of the ring's
// memory, before a reset of the ring that kept the channel count, or cut short by a full ring. The
// block after the gap fades in from it.
TEST(UdpStageboxTransport, GapRepeatsTheLastBlockWrittenAcrossTheRingsEndAResetOrAFullRing) {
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
    const int blocks_before = k.ring_end ? int(t->tx_capacity_samples() / (14u * 32u)) : 3;
    ASSERT_NE(t->tx_capacity_samples() % (14u * 32u), 0u);
    for (int i = 0; i < blocks_before; ++i) {
      auto filler = frames_of(32, 14, float(i));
      t->write_frames(filler.data(), 32, 14);
      if (!k.full) t->tx_turn();
    }
    auto block = frames_of(32, 14, 50.0f);
    const auto last = block;
    const size_t taken = t->write_frames(block.data(), 32, 14);
    EXPECT_EQ(taken < 32, k.full);
    if (k.reset) t->set_sample_rate(96000);
    if (!k.full) t->tx_turn();
    t->fill_output_gap(100, 14);
    auto next = frames_of(28, 14, 100.0f);
    const auto plain = next;
    t->write_frames(next.data(), 28, 14);
    expect_fades_in_from(next, plain, last, 100, 14);
  }
}

TEST(UdpStageboxTransport, HugePacketsSendNoAudio) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_packet_frames(64);
  std::vector<float> block(64 * 160, 0.5f);
  t->write_frames(block.data(), 64, 160);
  t->tx_turn();
  EXPECT_TRUE(only_audio(capture.take()).empty());
}

TEST(UdpStageboxTransport, PacketWithoutDestinationCountsAsFrameDrop) {
  ManualRig rig;
  auto t = rig.make("AUTO");
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->tx_turn();
  EXPECT_EQ(t->frame_drops(), 1u);
  EXPECT_TRUE(capture.take().empty());
}

TEST(UdpStageboxTransport, SliceThatFailsThreeTimesIsGivenUpWithoutWaiting) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  capture.fail_sends(true);
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->tx_turn();
  EXPECT_EQ(t->slice_drops(), 2u);
  EXPECT_EQ(t->frame_drops(), 1u);
  uint64_t failed = 0;
  LatencyHistogram h;
  t->take_tx_send_histogram(h, &failed);
  EXPECT_EQ(failed, 6u);
  EXPECT_EQ(only_audio(capture.take()).size(), 6u);
}

// ---- Claims, releases, echo and the DirectHost announcement -------------------------------------

TEST(UdpStageboxTransport, StartSendsOneEchoRequestAndNoClaimWhenNotClaiming) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  SendCapture capture;
  ASSERT_TRUE(t->start(48000, 256));
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, control_bytes(13, 1));
  EXPECT_EQ(sent[0].address, kTransportBox);
  EXPECT_EQ(sent[0].port, 6138);
  t->tx_turn();
  EXPECT_TRUE(capture.take().empty()) << "a transport that never claimed never releases";
}

TEST(UdpStageboxTransport, ClaimScheduleSendsAnnounceAndClaimThenOneReleaseAfterTheGrace) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  const std::string name = t->direct_host_name();
  EXPECT_EQ(name, "direct-studio-6134");
  const uint32_t uid = t->host_uid();
  EXPECT_EQ(uid, UdpStageboxTransport::host_uid_for(name));
  const uint64_t value = (uint64_t{uid} << 32) | 6134u;

  t->set_claim(true);
  t->tx_turn();
  auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, announce_bytes(name, 6134));
  EXPECT_EQ(sent[0].port, 6163) << "the announcement goes to the box's beacon port";
  EXPECT_EQ(sent[1].bytes, control_bytes(8, value));
  EXPECT_EQ(sent[1].port, 6138);

  rig.clock->advance_ms(499);
  t->tx_turn();
  EXPECT_TRUE(capture.take().empty());
  rig.clock->advance_ms(1);
  t->tx_turn();
  sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, control_bytes(8, value));

  t->set_claim(false);
  rig.clock->advance_ms(1999);
  t->tx_turn();  // still inside the grace window: claims go on (and the echo request is due)
  sent = capture.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].bytes, control_bytes(8, value));
  EXPECT_EQ(sent[2].bytes, control_bytes(13, 2));
  rig.clock->advance_ms(1);
  t->tx_turn();
  sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, control_bytes(9, value));
  rig.clock->advance_ms(100);
  t->tx_turn();
  EXPECT_TRUE(capture.take().empty()) << "one release only";
}

TEST(UdpStageboxTransport, StartWhileClaimingClaimsAtOnce) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  t->set_claim(true);
  SendCapture capture;
  ASSERT_TRUE(t->start(48000, 256));
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_TRUE(is_control(sent[1], 8));
  EXPECT_TRUE(is_control(sent[2], 13));
}

TEST(UdpStageboxTransport, WithoutABeaconPortNoAnnouncementGoesOut) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  t->set_beacon_port(0);
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_TRUE(t->beacon_peers().empty());
  SendCapture capture;
  t->set_claim(true);
  t->tx_turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_control(sent[0], 8));
}

TEST(UdpStageboxTransport, BeaconThatCannotStartLeavesItsMessageButStartSucceeds) {
  ManualRig rig = lan_rig();
  rig.beacon_socket->fail_open();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_EQ(t->last_error(),
               "маячок DirectHost не поднялся (порт 6163) — стейджбокс найдёт это устройство только по --target");
}

TEST(UdpStageboxTransport, EchoReplyGivesTheRoundTripAndALostOneMakesItUnknown) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_EQ(t->echo_rtt_us(), -1.0);
  rig.clock->advance_ms(3);
  rig.sockets->deliver(control_bytes(14, 1), kTransportBox);
  t->rx_turn(false);
  EXPECT_DOUBLE_EQ(t->echo_rtt_us(), 3000.0);
  rig.clock->advance_ms(1000);
  t->tx_turn();  // request 2
  rig.clock->advance_ms(1000);
  t->tx_turn();  // request 3; 2 was never answered
  EXPECT_EQ(t->echo_rtt_us(), -1.0);
}

// ---- Ownership ---------------------------------------------------------------------------------

TEST(UdpStageboxTransport, OwnerStatusNamingThisHostMakesItOwnerAndTellsTheDevice) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  std::vector<std::pair<ReturnState, std::string>> calls;
  t->set_return_changed([&](ReturnState s, const std::string& owner) { calls.emplace_back(s, owner); });
  ASSERT_TRUE(t->start(48000, 256));
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->host_uid())), kTransportBox);
  t->rx_turn(false);
  EXPECT_EQ(t->return_state(), ReturnState::Owner);
  t->deliver_return_notices();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, ReturnState::Owner);
  EXPECT_EQ(calls[0].second, "10.0.0.2:6134 uid=" + std::to_string(t->host_uid()));
  EXPECT_EQ(t->owner_text(), calls[0].second);

  SendCapture capture;
  t->stop();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, control_bytes(9, (uint64_t{t->host_uid()} << 32) | 6134u));
  EXPECT_EQ(t->return_state(), ReturnState::Unknown);
}

TEST(UdpStageboxTransport, OwnershipTableDecidesFromAddressPortAndIdentity) {
  struct Case {
    const char* name;
    uint32_t address;
    uint16_t port;
    uint8_t state;
    bool right_uid;
    ReturnState expected;
  } cases[] = {
      {"state 2, all match", kTransportHost, 6134, 2, true, ReturnState::Owner},
      {"state 2, other identity", kTransportHost, 6134, 2, false, ReturnState::Denied},
      {"state 2, other port", kTransportHost, 6135, 2, true, ReturnState::Denied},
      {"state 1, this port, any identity", kTransportHost, 6134, 1, false, ReturnState::Owner},
      {"state 1, other port", kTransportHost, 6135, 1, true, ReturnState::Denied},
      {"same port on another host", ip(10, 0, 0, 77), 6134, 1, true, ReturnState::Denied},
      {"nobody", 0, 0, 0, false, ReturnState::Unknown},
      {"unknown state", kTransportHost, 6134, 3, true, ReturnState::Denied},
  };
  for (const Case& c : cases) {
    ManualRig rig = lan_rig();
    auto t = rig.make();
    ASSERT_TRUE(t->start(48000, 256));
    rig.sockets->deliver(status_bytes(owned_by(c.address, c.port, c.state, c.right_uid ? t->host_uid() : 77)), kTransportBox);
    t->rx_turn(false);
    EXPECT_EQ(t->return_state(), c.expected) << c.name;
  }
}

TEST(UdpStageboxTransport, ForeignOwnerDeniesOutputsAndNamesTheOwner) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  rig.sockets->deliver(status_bytes(owned_by(ip(10, 0, 0, 77), 6134, 2, 4242)), kTransportBox);
  t->rx_turn(false);
  ASSERT_EQ(t->return_state(), ReturnState::Denied);
  t->deliver_return_notices();
  EXPECT_EQ(t->last_error(),
               "выходы стейджбокса заняты: хозяин 10.0.0.77:6134 uid=4242 — устройство работает только входом; "
               "«Забрать» в Driver Panel или остановите хозяина");
  auto block = frames_of(32, 14);
  EXPECT_EQ(t->write_frames(block.data(), 32, 14), 0u);
  t->fill_output_gap(32, 14);
  EXPECT_EQ(t->tx_fill_samples(), 0u);
  EXPECT_FALSE(t->request_sample_rate(48000));
  rig.sockets->deliver(status_bytes(owned_by(0, 0, 0, 0)), kTransportBox);
  t->rx_turn(false);
  t->deliver_return_notices();
  EXPECT_EQ(t->last_error(), "") << "leaving denied clears the text";
}

TEST(UdpStageboxTransport, LastErrorIsACopyThatLaterTextsLeaveAlone) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  const auto owner_changes_to = [&](uint32_t owner) {
    rig.sockets->deliver(status_bytes(owner != 0 ? owned_by(owner, 6134, 2, 4242) : owned_by(0, 0, 0, 0)), kTransportBox);
    t->rx_turn(false);
    t->deliver_return_notices();
  };
  owner_changes_to(ip(10, 0, 0, 77));
  const auto held = t->last_error();
  const std::string first = held;
  ASSERT_NE(first.find("10.0.0.77"), std::string::npos);
  for (uint32_t owner : {0u, ip(10, 0, 0, 78), 0u, ip(10, 0, 0, 79), 0u}) owner_changes_to(owner);
  EXPECT_EQ(std::string(held), first);
  EXPECT_EQ(t->last_error(), "");
}

namespace {
uint64_t stamp_once(void* context) { return *static_cast<const uint64_t*>(context); }
uint64_t stamp_twice(void* context) { return 2 * *static_cast<const uint64_t*>(context); }
bool always_ready(void*) { return true; }
}  // namespace

TEST(UdpStageboxTransport, TransmitClockChangedWhileTheSenderRunsIsSeenWhole) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(16);
  uint64_t small = 111, large = 1000;
  TransmitClockSource a{2, &stamp_once, &always_ready, &small};   // stamps 111
  TransmitClockSource b{2, &stamp_twice, &always_ready, &large};  // stamps 2000
  t->set_transmit_clock(a);
  SendCapture capture;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; !done.load(); ++i) t->set_transmit_clock(i % 2 ? a : b);
  });
  auto block = frames_of(16, 14);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
    t->tx_turn();
  }
  done.store(true);
  writer.join();
  size_t checked = 0;
  for (const Sent& s : only_audio(capture.take())) {
    AudioDatagram d;
    ASSERT_EQ(parse_audio_datagram(s.bytes.data(), s.bytes.size(), &d), AudioParseStatus::Ok);
    ASSERT_TRUE(d.header.timestamp_ns == 111 || d.header.timestamp_ns == 2000) << d.header.timestamp_ns;
    ++checked;
  }
  EXPECT_GT(checked, 0u);
}

TEST(UdpStageboxTransport, OldStatusLeavesTheReturnStateAlone) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  std::vector<uint8_t> bytes = status_bytes(owned_by(ip(10, 0, 0, 77), 6134, 2, 1));
  bytes[4] = 13;
  bytes.resize(700);
  rig.sockets->deliver(bytes, kTransportBox);
  t->rx_turn(false);
  EXPECT_EQ(t->return_state(), ReturnState::Unknown);
}

TEST(UdpStageboxTransport, OwnerByPortWhileClaimingRefreshesTheClaim) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_claim(true);
  t->tx_turn();
  capture.take();
  rig.clock->advance_ms(10);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 1, 0)), kTransportBox);
  t->rx_turn(false);
  EXPECT_EQ(t->return_state(), ReturnState::Owner);
  t->tx_turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_TRUE(is_control(sent[1], 8));
}

TEST(UdpStageboxTransport, OwnerStatusFloodClaimsAtMostOnceEveryHundredMilliseconds) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_claim(true);
  t->tx_turn();
  capture.take();
  // A box reporting owner state 1 with this host's port in every status, one a millisecond.
  size_t claims = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    rig.clock->advance_ms(1);
    rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 1, 0)), kTransportBox);
    t->rx_turn(false);
    t->tx_turn();
    for (const Sent& s : capture.take()) claims += is_control(s, 8) ? 1 : 0;
  }
  // Ten immediate claims at most, plus the two of the 500 ms schedule.
  EXPECT_GE(claims, 10u);
  EXPECT_LE(claims, 12u);
}

TEST(UdpStageboxTransport, QueuedRateGoesOutWithTheFirstOwnerStatusBeforeItsDeadline) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  EXPECT_FALSE(t->request_sample_rate(44100));
  EXPECT_TRUE(t->request_sample_rate(96000));
  t->tx_turn();
  auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u) << "the queued request claims at once";
  EXPECT_TRUE(is_control(sent[1], 8));
  rig.clock->advance_ms(3000);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->host_uid())), kTransportBox);
  t->rx_turn(false);
  EXPECT_TRUE(t->request_sample_rate(48000)) << "owner: sent at once";
  sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_EQ(sent[1].bytes, control_bytes(7, 48000));
  t->tx_turn();
  sent = capture.take();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_EQ(sent[1].bytes, control_bytes(7, 96000)) << "the queued rate follows the owner status";
}

TEST(UdpStageboxTransport, BoxMovingItsDataPortIsFollowedWithAClaim) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_claim(true);
  t->tx_turn();
  capture.take();
  StageboxStatusContent s;
  s.data_port = 7000;
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  t->rx_turn(false);
  EXPECT_EQ(t->box_endpoint() & 0xFFFF, 7000u);
  EXPECT_EQ(t->box_addressing().box_port, 7000);
  t->tx_turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is_control(sent[1], 8));
  EXPECT_EQ(sent[1].port, 7000);
}

TEST(UdpStageboxTransport, BoxBackOnAnotherAddressIsClaimedBeforeItGetsAudio) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(16);
  SendCapture capture;
  t->set_claim(true);
  auto block = frames_of(16, 14);
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  rig.clock->advance_ms(200);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->host_uid())), kTransportBox);
  t->rx_turn(false);
  ASSERT_EQ(t->return_state(), ReturnState::Owner);
  capture.take();

  // The box returns after an outage on another address, 100 ms into the claim schedule.
  rig.clock->advance_ms(100);
  t->adopt_box_address("10.0.0.10");
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  const auto sent = capture.take();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].address, ip(10, 0, 0, 10));
  EXPECT_EQ(sent[0].port, 6163) << "the DirectHost announce first";
  EXPECT_TRUE(is_control(sent[1], 8)) << "then the claim";
  EXPECT_EQ(sent[1].address, ip(10, 0, 0, 10));
  for (size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].address, ip(10, 0, 0, 10));
  EXPECT_FALSE(only_audio(sent).empty());

  // A second move within 100 ms of that claim drops the audio until its claim may go out.
  rig.clock->advance_ms(10);
  t->adopt_box_address("10.0.0.11");
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  EXPECT_TRUE(capture.take().empty());
  rig.clock->advance_ms(90);
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  const auto later = capture.take();
  ASSERT_GE(later.size(), 3u);
  EXPECT_TRUE(is_control(later[1], 8));
  EXPECT_EQ(later[1].address, ip(10, 0, 0, 11));
}

// A box that goes quiet (a reboot) and comes back on the same address gets no audio while it is
// gone, and the claim before any audio once it is heard again.
TEST(UdpStageboxTransport, BoxBackOnTheSameAddressIsClaimedBeforeItGetsAudio) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(16);
  SendCapture capture;
  t->set_claim(true);
  auto block = frames_of(16, 14);
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  rig.clock->advance_ms(200);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->host_uid())), kTransportBox);
  t->rx_turn(false);
  ASSERT_EQ(t->return_state(), ReturnState::Owner);
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  EXPECT_FALSE(only_audio(capture.take()).empty()) << "the box is heard: its audio goes out";

  // Nothing from the box for longer than it ever keeps quiet: it is gone, its audio waits.
  rig.clock->advance_ms(1100);
  const uint64_t drops = t->frame_drops();
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  EXPECT_TRUE(only_audio(capture.take()).empty());
  EXPECT_EQ(t->frame_drops(), drops + 1);

  // Back on the same address, with no owner after its restart: announce and claim, then audio.
  rig.clock->advance_ms(1500);
  rig.sockets->deliver(status_bytes(owned_by(0, 0, 0, 0)), kTransportBox);
  t->rx_turn(false);
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->tx_turn();
  const auto sent = capture.take();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].port, 6163) << "the DirectHost announce first";
  EXPECT_TRUE(is_control(sent[1], 8)) << "then the claim";
  EXPECT_EQ(sent[1].address, kTransportBox);
  EXPECT_FALSE(only_audio(sent).empty());
  size_t first_audio = 0;
  while (first_audio < sent.size() && only_audio({sent[first_audio]}).empty()) ++first_audio;
  EXPECT_GT(first_audio, 1u) << "no audio before the claim";
}

// ---- Receive path ------------------------------------------------------------------------------

TEST(UdpStageboxTransport, DatagramsFromAnotherHostAreCountedOnceTheBoxIsKnown) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  StageboxStatusContent s;
  s.data_port = 6138;
  s.inputs = 8;
  s.outputs = 8;
  rig.sockets->deliver(status_bytes(s), ip(10, 0, 0, 66));
  rig.sockets->deliver(control_bytes(14, 1), ip(10, 0, 0, 66));
  t->rx_turn(false);
  EXPECT_EQ(t->foreign_rejects(), 2u);
  EXPECT_EQ(t->geometry_generation(), 0u);

  ManualRig open = lan_rig();
  auto any = open.make("AUTO");
  ASSERT_TRUE(any->start(48000, 256));
  open.sockets->deliver(status_bytes(s), ip(10, 0, 0, 66));
  any->rx_turn(false);
  EXPECT_EQ(any->foreign_rejects(), 0u);
  EXPECT_EQ(any->geometry_generation(), 1u) << "before the box is known everything is accepted";
}

TEST(UdpStageboxTransport, ClaimDrainsQueuedAudioButStillReadsStatus) {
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
  t->rx_turn(false);
  EXPECT_EQ(t->drained_datagrams(), 5u);
  EXPECT_EQ(t->geometry().inputs, 18);
  EXPECT_EQ(t->playout().fill_frames(), 0u);
}

TEST(UdpStageboxTransport, ClaimedAudioReachesTheReadPath) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->rx_turn(false);  // drains the empty socket
  for (uint32_t i = 0; i < 100; ++i) rig.sockets->deliver(audio_bytes(i, 18, 16, 48000, float(i) * 0.016f), kTransportBox);
  rig.sockets->deliver(audio_bytes(100, 2, 16, 48000), kTransportBox);  // another channel count
  for (int i = 0; i < 20; ++i) {
    t->rx_turn(false);
    rig.clock->advance_ms(1);
  }
  EXPECT_EQ(t->mismatch_rejects(), 1u);
  EXPECT_GE(t->playout().fill_frames(), 1000u);
  std::vector<float> out(256 * 18, -9.0f);
  ASSERT_EQ(t->read_frames(out.data(), 256, 18), 256u);
  for (size_t f = 0; f < 256; ++f) {
    for (size_t c = 1; c < 18; ++c) ASSERT_NEAR(out[f * 18 + c] - out[f * 18], float(c) * 0.01f, 1e-4f) << f << "/" << c;
  }
  EXPECT_GT(t->rate_tracker().points(), 80u);
}

TEST(UdpStageboxTransport, NonFiniteAndHugeSamplesFromTheBoxNeverReachTheApplication) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->rx_turn(false);
  const float bad[] = {NAN, INFINITY, -INFINITY, 1e30f, -7.0f, 4.5f};
  for (uint32_t i = 0; i < 100; ++i) {
    auto b = audio_bytes(i, 18, 16, 48000);
    for (size_t k = 0; k < 6; ++k) std::memcpy(b.data() + kAudioHeaderSize + 4 * (k * 18 + 3), &bad[k], 4);
    rig.sockets->deliver(std::move(b), kTransportBox);
  }
  for (int i = 0; i < 20; ++i) {
    t->rx_turn(false);
    rig.clock->advance_ms(1);
  }
  EXPECT_EQ(t->non_finite_input_samples(), 300u);
  EXPECT_EQ(t->limited_input_samples(), 300u);
  std::vector<float> out(256 * 18);
  ASSERT_EQ(t->read_frames(out.data(), 256, 18), 256u);
  size_t at_limit = 0;
  for (float v : out) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 4.0f);
    at_limit += std::fabs(v) == 4.0f ? 1 : 0;
  }
  EXPECT_GT(at_limit, 0u);

  // What was replaced, a stray far ahead and a datagram from another host show on the telemetry page.
  rig.sockets->deliver(audio_bytes(900, 18, 16, 48000), kTransportBox);
  rig.sockets->deliver(audio_bytes(100, 18, 16, 48000), ip(10, 0, 0, 66));
  t->rx_turn(false);
  TelemetrySnapshot s = TelemetrySnapshot::blank();
  t->fill_telemetry(s);
  EXPECT_EQ(s.non_finite_samples, 300u);
  EXPECT_EQ(s.limited_samples, 300u);
  EXPECT_EQ(s.stray_datagrams, 1u);
  EXPECT_EQ(s.rejected_datagrams, 1u);
}

TEST(UdpStageboxTransport, TheTelemetryPageTellsWhereTheBoxsCaptureStoodAtTheLastDatagramTaken) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  TelemetrySnapshot s = TelemetrySnapshot::blank();
  t->fill_telemetry(s);
  EXPECT_EQ(s.box_audio_taken, 0u);
  EXPECT_EQ(s.box_audio_datagrams, 0u);

  t->set_claim(true);
  t->rx_turn(false);
  // Blocks 40 to 49 in slices of 4 of 18 channels, the last block's final slice (channels 16, 17)
  // lost; then a datagram from another host, which is not the box's.
  size_t delivered = 0;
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
    t->rx_turn(false);
    rig.clock->advance_ms(1);
  }
  t->fill_telemetry(s);
  EXPECT_EQ(s.box_audio_taken, 1u);
  EXPECT_EQ(s.box_audio_datagrams, delivered);
  EXPECT_EQ(s.box_audio_last_sequence, 49u);
  EXPECT_EQ(s.box_audio_last_first_channel, 12u);
  const BoxAudioMark mark = t->box_audio_mark();
  EXPECT_EQ(mark.datagrams, delivered);
  EXPECT_EQ(mark.last_sequence, 49u);
}

// A box 190 ppm fast whose audio the receive thread handles late, in batches, by up to 10 ms; the
// kernel stamped each datagram when it arrived.
double drift_estimate_with_late_dispatch(uint32_t seed) {
  ManualRig rig = lan_rig();
  const int64_t kWallOffset = 1'700'000'000'000'000'000;
  rig.clock->set_wall_offset_ns(kWallOffset);
  auto t = rig.make();
  if (!t->start(48000, 256)) return 0.0;
  t->set_claim(true);
  t->rx_turn(false);
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> batch_size(1, 8);
  std::uniform_int_distribution<int64_t> lateness(0, 10'000'000);
  const double period_ns = 32.0 / 48000.0 * 1e9 / (1.0 + 190e-6);
  const int64_t start = rig.clock->steady_ns() + 1'000'000;
  int64_t dispatched = start;
  uint32_t sequence = 0;
  const std::vector<uint8_t> datagram = audio_bytes(0, 2, 32, 48000);
  while (sequence < 40'000 && !t->domain_rate_usable()) {
    const int n = batch_size(rng);
    int64_t last_arrival = 0;
    for (int i = 0; i < n; ++i, ++sequence) {
      last_arrival = start + int64_t(double(sequence) * period_ns);
      std::vector<uint8_t> b = datagram;
      std::memcpy(b.data() + 4, &sequence, 4);  // the header's sequence
      rig.sockets->deliver(std::move(b), kTransportBox, 6138, (last_arrival + kWallOffset) / 1000);
    }
    dispatched = std::max(dispatched, last_arrival + lateness(rng));
    rig.clock->set_ns(dispatched);
    t->rx_turn(false);
  }
  return t->domain_rate_usable() ? t->domain_rate_ppb() : 0.0;
}

TEST(UdpStageboxTransport, DriftEstimateFromKernelStampsIsUsableWithin5PpmTenRunsInARow) {
  for (uint32_t run = 0; run < 10; ++run) {
    const double ppb = drift_estimate_with_late_dispatch(run + 1);
    EXPECT_NEAR(ppb, 190'000.0, 5'000.0) << "run " << run;
  }
}

TEST(UdpStageboxTransport, DatagramsWithoutAPlausibleStampAreTimedWhenHandled) {
  ManualRig rig = lan_rig();
  rig.clock->set_wall_offset_ns(1'700'000'000'000'000'000);
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->rx_turn(false);
  // Stamps of 1 us (long ago) and none at all: the tracker still gets steady, handled-time points.
  for (uint32_t i = 0; i < 50; ++i) {
    rig.sockets->deliver(audio_bytes(i, 2, 32, 48000), kTransportBox, 6138, i % 2 ? 1 : 0);
    t->rx_turn(false);
    rig.clock->advance_ms(1);
  }
  EXPECT_EQ(t->rate_tracker().points(), 49u);
}

// The receive thread takes the box's datagrams some time after they came in, several at a time:
// gaps and round trips are timed by the kernel's stamps, not by when the thread handled them.
TEST(UdpStageboxTransport, GapsBetweenDatagramsTakenTogetherAreTimedByTheirArrival) {
  ManualRig rig = lan_rig();
  const int64_t kWallOffset = 1'700'000'000'000'000'000;
  rig.clock->set_wall_offset_ns(kWallOffset);
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->rx_turn(false);
  t->take_max_rx_gap_ns();
  const int64_t start = rig.clock->steady_ns() + 1'000'000;
  const int64_t arrivals[] = {start, start + 700'000, start + 1'300'000, start + 1'333'000};
  uint32_t sequence = 0;
  for (int64_t arrival : arrivals) {
    rig.sockets->deliver(audio_bytes(sequence++, 2, 32, 48000), kTransportBox, 6138, (arrival + kWallOffset) / 1000);
  }
  rig.clock->set_ns(start + 2'800'000);  // all four handled at once, well after the last came in
  EXPECT_EQ(t->rx_turn(false), 4u);
  EXPECT_EQ(t->take_max_rx_gap_ns(), 700'000u) << "the widest gap between arrivals";
}

TEST(UdpStageboxTransport, EchoReplyTakenLateCountsFromItsArrival) {
  ManualRig rig = lan_rig();
  const int64_t kWallOffset = 1'700'000'000'000'000'000;
  rig.clock->set_wall_offset_ns(kWallOffset);
  auto t = rig.make();
  const int64_t sent = rig.clock->steady_ns();
  ASSERT_TRUE(t->start(48000, 256));  // sends echo request 1
  const int64_t arrival = sent + 2'000'000;
  rig.sockets->deliver(control_bytes(14, 1), kTransportBox, 6138, (arrival + kWallOffset) / 1000);
  rig.clock->set_ns(arrival + 1'300'000);
  t->rx_turn(false);
  EXPECT_NEAR(t->echo_rtt_us(), 2000.0, 1.0) << "not the 3300 us until the thread took it";
}

TEST(UdpStageboxTransport, SlicesAfterTheFirstAreNotTracked) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->rx_turn(false);
  rig.sockets->deliver(audio_bytes(1, 10, 16, 48000, 0, 8, 18), kTransportBox);
  rig.sockets->deliver(audio_bytes(2, 10, 16, 48000, 0, 8, 18), kTransportBox);
  t->rx_turn(false);
  EXPECT_EQ(t->rate_tracker().points(), 0u);
  EXPECT_EQ(t->mismatch_rejects(), 0u);
}

// ---- Start, stop and the busy port --------------------------------------------------------------

TEST(UdpStageboxTransport, BusyPortIsRetriedOnScheduleWithoutBlocking) {
  ManualRig rig = lan_rig();
  rig.sockets->busy_opens_left = 100;
  auto t = rig.make();
  for (uint32_t attempt = 1; attempt < 12; ++attempt) {
    ASSERT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater) << attempt;
    EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater) << "not due yet: no attempt";
    EXPECT_EQ(rig.sockets->opens, int(attempt));
    rig.clock->advance_ms(BindRetrySchedule::pause_ms(attempt));
  }
  EXPECT_NE(std::string(t->last_error()).find("bind(*:6134) failed"), std::string::npos);
  ASSERT_EQ(t->try_start(48000, 256), StartAttempt::kFailed);
  EXPECT_EQ(rig.sockets->opens, 12);
  const std::string error = t->last_error();
  EXPECT_NE(error.find("порт занят на этом хосте"), std::string::npos);
  const std::string hint = " Кто держит порт: lsof -nP -iUDP:6134";
  EXPECT_EQ(error.substr(error.size() - hint.size()), hint);

  rig.sockets->busy_opens_left = 1;
  EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater);
  rig.clock->advance_ms(50);
  EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kStarted);
  EXPECT_TRUE(t->is_running());
  EXPECT_EQ(t->last_error(), "");
}

TEST(UdpStageboxTransport, BlockingStartRetriesABusyPort) {
  ManualRig rig = lan_rig();
  rig.sockets->busy_opens_left = 2;
  auto t = rig.make();
  EXPECT_TRUE(t->start(48000, 256));
  EXPECT_EQ(rig.sockets->opens, 3);
}

TEST(UdpStageboxTransport, SocketFailureIsReported) {
  ManualRig rig = lan_rig();
  rig.sockets->fail_socket = true;
  auto t = rig.make();
  EXPECT_FALSE(t->start(48000, 256));
  EXPECT_EQ(t->last_error(), "socket() failed");
  EXPECT_EQ(rig.sockets->opens, 1) << "only a busy port is retried";
}

TEST(UdpStageboxTransport, SecondStartStopsTheFirstAndReleasesWhenOwner) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->host_uid())), kTransportBox);
  t->rx_turn(false);
  ASSERT_EQ(t->return_state(), ReturnState::Owner);
  SendCapture capture;
  ASSERT_TRUE(t->start(96000, 128));
  const auto sent = capture.take();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_TRUE(is_control(sent[0], 9));
  EXPECT_EQ(rig.sockets->closes, 1);
  EXPECT_EQ(rig.sockets->opens, 2);
  EXPECT_EQ(t->return_state(), ReturnState::Unknown);
  EXPECT_EQ(t->rate(), 96000u);
}

TEST(UdpStageboxTransport, InterfaceBindingTiesTheSocketAndPinsTheRoute) {
  ManualRig rig;
  rig.sockets->interfaces = {{kTransportHost, ip(255, 255, 255, 0), 3}, {ip(10, 0, 0, 3), ip(255, 255, 0, 0), 4}};
  auto t = rig.make();
  uint32_t told = 0;
  t->set_interface_bound([&](uint32_t i) { told = i; });
  EXPECT_TRUE(t->apply_interface_binding(4));
  EXPECT_EQ(told, 4u);
  EXPECT_EQ(t->source_route(), (SourceRoute{ip(10, 0, 0, 3), 4}));
  EXPECT_FALSE(t->apply_interface_binding(4));
  ASSERT_TRUE(t->start(48000, 256));
  ASSERT_EQ(rig.sockets->bound_interfaces.size(), 1u);
  EXPECT_EQ(rig.sockets->bound_interfaces[0], 4u) << "a new socket is tied at start";
  EXPECT_EQ(t->source_route(), (SourceRoute{ip(10, 0, 0, 3), 4})) << "the pinned interface holds at start";
  EXPECT_TRUE(t->apply_interface_binding(0));
  EXPECT_EQ(t->source_route(), (SourceRoute{kTransportHost, 3}));
}

// ---- Real-time paths allocate nothing ------------------------------------------------------------

TEST(UdpStageboxTransport, AudioPathsAndLoopTurnsAllocateNothing) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  StageboxOutputGain gain;
  gain.volume_scalar = 0.5f;
  t->set_output_gain(&gain);
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  SendCapture capture;
  capture.count_only(true);
  t->tx_turn();
  t->rx_turn(false);
  for (uint32_t i = 0; i < 64; ++i) rig.sockets->deliver(audio_bytes(i, 18, 16, 48000), kTransportBox);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->host_uid())), kTransportBox);
  rig.sockets->deliver(control_bytes(14, 1), kTransportBox);
  auto block = frames_of(32, 14);
  std::vector<float> in(256 * 18);
  rig.clock->advance_ms(1000);

  test::AllocationCounter counter;
  for (int i = 0; i < 4; ++i) ASSERT_EQ(t->write_frames(block.data(), 32, 14), 32u);
  t->fill_output_gap(64, 14);
  t->tx_turn();
  for (int i = 0; i < 10; ++i) t->rx_turn(false);
  t->read_frames(in.data(), 256, 18);
  t->note_input_gap(256);
  t->note_io_cycle_frames(256);
  EXPECT_EQ(counter.count(), 0u);
  EXPECT_GT(capture.count(), 4u);
  EXPECT_EQ(t->return_state(), ReturnState::Owner);
}

// ---- Clock correction and statistics -------------------------------------------------------------

TEST(UdpStageboxTransport, ClockCorrectionIsZeroAndInvalidWithoutMeasurements) {
  ManualRig rig;
  auto t = rig.make();
  EXPECT_EQ(t->clock_correction_ppb(), 0.0);
  EXPECT_FALSE(t->clock_correction_valid());
  EXPECT_EQ(t->packet_frames(), 32u);
  t->set_packet_frames(0);
  EXPECT_EQ(t->packet_frames(), 32u);
  t->set_packet_frames(64);
  EXPECT_EQ(t->packet_frames(), 64u);
}

TEST(UdpStageboxTransport, CaptureOfFewerChannelsThanAnnouncedIsCountedAndSaidOncePerRun) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_claim(true);
  t->rx_turn(false);
  static std::vector<std::string> lines;
  lines.clear();
  const DumpSink sink{[](void*, const char* l) { lines.emplace_back(l); }, nullptr};
  auto deliver = [&](uint32_t from, uint32_t count, uint16_t channels) {
    for (uint32_t i = from; i < from + count; ++i) rig.sockets->deliver(audio_bytes(i, channels, 16, 48000), kTransportBox);
    for (int i = 0; i < 20; ++i) {
      t->rx_turn(false);
      rig.clock->advance_ms(1);
    }
  };
  const std::string said =
      "Stagebox#1: коробка шлёт захват на 16 каналов, а объявляет 18 — входы молчат (отброшено датаграмм: ";
  auto count_said = [&] {
    size_t n = 0;
    for (const std::string& line : lines) n += line.rfind(said, 0) == 0;
    return n;
  };
  t->dump_events(1, sink);
  EXPECT_EQ(count_said(), 0u);
  deliver(0, 10, 16);
  EXPECT_EQ(t->mismatch_rejects(), 10u);
  EXPECT_EQ(t->mismatch_channels(), 16u);
  t->dump_events(1, sink);
  ASSERT_EQ(count_said(), 1u);
  EXPECT_EQ(lines.back(), said + "10)");
  deliver(10, 10, 16);
  t->dump_events(1, sink);
  EXPECT_EQ(count_said(), 1u) << "said once while it lasts";
  deliver(20, 10, 18);
  t->dump_events(1, sink);  // a dump with fitting audio only ends the run
  deliver(30, 5, 16);
  t->dump_events(1, sink);
  EXPECT_EQ(count_said(), 2u);
  EXPECT_EQ(lines.back(), said + "25)");
}

TEST(UdpStageboxTransport, TransmitPauseBecomesATxPauseEventInTheDump) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->tx_turn();
  rig.clock->advance_ms(50);
  t->write_frames(block.data(), 32, 14);
  t->tx_turn();
  EXPECT_EQ(t->take_max_tx_interval_ns(), 50'000'000u);
  EXPECT_EQ(t->take_max_tx_interval_ns(), 0u);
  static std::vector<std::string> lines;
  lines.clear();
  t->dump_events(2, DumpSink{[](void*, const char* l) { lines.emplace_back(l); }, nullptr});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Stagebox#2 [Event] t=", 0), 0u);
  EXPECT_NE(lines[0].find(" kind=tx_pause value=50000"), std::string::npos);
}

}  // namespace
}  // namespace kel::driver

namespace kel::driver {
namespace {

TEST(UdpStageboxTransport, FailedControlSendIsRetriedOnTheNextTurn) {
  test::ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  capture.fail_sends(true);
  t->set_claim(true);
  t->tx_turn();
  EXPECT_EQ(capture.take().size(), 2u);
  capture.fail_sends(false);
  t->tx_turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u) << "the announcement and the claim again";
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_TRUE(is_control(sent[1], 8));
  t->tx_turn();
  EXPECT_TRUE(capture.take().empty());
}

}  // namespace
}  // namespace kel::driver

namespace kel::driver {
namespace {

TEST(UdpStageboxTransport, BoxLinkStampsSteadyTimeAndForwardsCallbacks) {
  test::ManualRig rig = lan_rig();
  auto t = rig.make();
  IStageboxBoxLink& link = *t;
  static std::string owner_seen;
  owner_seen.clear();
  StageboxLinkCallbacks callbacks;
  callbacks.return_changed = [](ReturnState, const char* owner) { owner_seen = owner; };
  link.set_callbacks(std::move(callbacks));
  link.adopt_box_address("10.0.0.9");
  EXPECT_EQ(link.box_settings().box_address, "10.0.0.9");
  EXPECT_FALSE(link.beacon_peers(nullptr)) << "no beacon before start";
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_TRUE(link.beacon_peers(nullptr));
  EXPECT_EQ(link.bound_port(), 6134);

  link.use_steady_transmit_clock();
  SendCapture capture;
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->tx_turn();
  const auto audio = only_audio(capture.take());
  ASSERT_FALSE(audio.empty());
  AudioDatagram a;
  ASSERT_EQ(parse_audio_datagram(audio[0].bytes.data(), audio[0].bytes.size(), &a), AudioParseStatus::Ok);
  EXPECT_EQ(a.header.timestamp_ns, uint64_t(rig.clock->steady_ns()));
  EXPECT_EQ(a.header.flags, FLAG_FRAME_MAJOR | FLAG_MEDIA_TIME);

  rig.sockets->deliver(status_bytes(owned_by(ip(10, 0, 0, 5), 6134, 1, 0)), kTransportBox);
  t->rx_turn(false);
  t->deliver_return_notices();
  EXPECT_EQ(owner_seen, "10.0.0.5:6134 uid=0");
}

TEST(UdpStageboxTransport, DrainsComeBeforeTheIoReadWhenItsCyclesAreLongerThanTwoPackets) {
  using T = UdpStageboxTransport;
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
  const int64_t cycle256 = 5'333'333;
  const int64_t cycle64 = 1'333'333;
  const std::vector<Case> cases = {
      {"no reads: two packets after the newest arrival", 0, 0, 100'000, kPacket, -1},
      {"too few reads to know the pace", cycle256, 3, 100'000, kPacket, -1},
      {"256-frame cycles: before the next read", cycle256, 10, 100'000, kPacket, cycle256 - T::kRxReadLeadNs},
      {"drain just before a read: the one after it", cycle256, 10, cycle256 - T::kRxReadLeadNs + 10'000, kPacket,
       2 * cycle256 - T::kRxReadLeadNs},
      {"reads stopped: the packet pace", cycle256, 10, 3 * cycle256, kPacket, -1},
      {"64-frame cycles, shorter than the span: the packet pace", cycle64, 10, 100'000, kPacket, -1},
      {"16-frame packets: the lead shrinks to half a packet and the slack", cycle256, 10, 100'000, kSmallPacket,
       cycle256 - (kSmallPacket + T::kRxDrainSlackNs) / 2},
  };
  for (const Case& c : cases) {
    IoReadPhase reads;
    int64_t last = kStart;
    for (uint32_t i = 0; i < c.reads; ++i) {
      last = kStart + int64_t(i) * c.cycle;
      reads.note_read(last);
    }
    const int64_t now = last + c.now_after;
    const int64_t newest = now - 50'000;
    const int64_t got = T::next_drain_ns(now, newest, c.packet, reads);
    const int64_t pace = newest + 2 * c.packet + T::kRxDrainSlackNs;
    if (c.expected_after < 0) {
      EXPECT_EQ(got, pace) << c.name;
    } else {
      EXPECT_EQ(got, last + c.expected_after) << c.name;
    }
    EXPECT_GT(got, now) << c.name;
  }
}

}  // namespace
}  // namespace kel::driver
