/*
 * Drives a box session with hand-made datagrams and a hand-moved clock, so each run has the same
 * timing. Claims, releases, requests and playback go in through handle_datagram, tick does the
 * timed work, and what the session sends lands in a recorder. The helpers read that record back
 * with the driver's own parsers and ownership decision, so the checks see what a driver host would
 * see. make has to come first, because it builds and starts the session; after it a test feeds
 * datagrams, moves the time on and compares the record, the counters or the report.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/wire/audio_datagram.h"
#include "common/wire/audio_packetizer.h"
#include "common/wire/control_datagram.h"
#include "common/wire/stagebox_status.h"
#include "driver/stagebox/stagebox_owner.h"
#include "tools/kel-box-emu/box_session.h"

namespace kel::boxemu {
namespace {

using kel::driver::ControlDatagram;
using kel::driver::ControlType;

// Times are in nanoseconds. Starting at 10 s and not at zero keeps absolute times apart from
// elapsed ones in the checks.
constexpr int64_t kT0 = 10'000'000'000;
constexpr int64_t kMs = 1'000'000;

// Remembers every datagram the session sends.
class RecordingOut : public emu::IDatagramOut {
 public:
  struct Sent {
    std::vector<uint8_t> bytes;
    emu::Endpoint to;
  };
  bool send(const uint8_t* data, size_t length, const emu::Endpoint& to) override {
    sent.push_back(Sent{std::vector<uint8_t>(data, data + length), to});
    return true;
  }
  std::vector<Sent> sent;
};

// The first octet sits in the lowest byte: host(3, 6134) has the address 127 | 3 << 24 =
// 0x0300007F, which is 127.0.0.3.
emu::Endpoint host(uint8_t last_octet, uint16_t port) {
  return emu::Endpoint{uint32_t(127) | uint32_t(last_octet) << 24, port};
}

const emu::Endpoint kHostA = host(1, 6134);
const emu::Endpoint kHostB = host(1, 6135);

// The list has no program name in front, so an empty one means the defaults. A parse error fails
// the test without stopping it.
BoxOptions options_with(std::vector<const char*> args) {
  BoxOptions o;
  bool help = false;
  std::string error;
  EXPECT_TRUE(parse_box_options(int(args.size()), args.data(), &o, &help, &error)) << error;
  return o;
}

class BoxSessionTest : public ::testing::Test {
 protected:
  void make(std::vector<const char*> args) {
    options_ = options_with(std::move(args));
    session_ = std::make_unique<BoxSession>(options_, out_);
    session_->start(kT0);
  }
  void control(const ControlDatagram& r, const emu::Endpoint& from, int64_t at) {
    uint8_t b[16];
    kel::driver::write_control(r, b);
    session_->handle_datagram(b, sizeof b, from, at);
  }
  void claim(const emu::Endpoint& from, uint32_t uid, int64_t at) { control(kel::driver::make_claim(uid, from.port), from, at); }

  // The last status sent to `to`, parsed; not valid when there was none.
  kel::driver::StageboxStatus last_status_to(const emu::Endpoint& to) const {
    // Searches from the newest datagram back. The length of 1016 bytes tells a status from the
    // audio and control datagrams in the same record.
    for (auto it = out_.sent.rbegin(); it != out_.sent.rend(); ++it) {
      if (it->to == to && it->bytes.size() == 1016) return kel::driver::parse_stagebox_status(it->bytes.data(), 1016);
    }
    return kel::driver::parse_stagebox_status(nullptr, 0);
  }
  kel::driver::ReturnState state_seen_by(const emu::Endpoint& to, uint32_t uid) const {
    kel::driver::StageboxOwner owner;
    if (!kel::driver::stagebox_owner_from_status(last_status_to(to), &owner)) return kel::driver::ReturnState::Unknown;
    return kel::driver::decide_ownership(owner, {to.address, to.port, uid}, false).state;
  }
  // Audio datagrams sent to `to`, parsed, from index `from_index` of the record on.
  std::vector<kel::driver::AudioDatagram> audio_to(const emu::Endpoint& to, size_t from_index = 0) const {
    // The index counts datagrams of every kind, not audio alone, so callers take it from
    // out_.sent.size(). What does not parse as audio, such as a status, is left out of the list.
    std::vector<kel::driver::AudioDatagram> list;
    for (size_t i = from_index; i < out_.sent.size(); ++i) {
      const auto& s = out_.sent[i];
      kel::driver::AudioDatagram d;
      if (s.to == to && kel::driver::parse_audio_datagram(s.bytes.data(), s.bytes.size(), &d) ==
                            kel::driver::AudioParseStatus::Ok)
        list.push_back(d);
    }
    return list;
  }
  // The end is included and now_ is left one step past it, so a further call repeats no tick:
  // after running to 20 ms the next tick is at 21 ms.
  void run_until(int64_t end, int64_t step = kMs) {
    for (; now_ <= end; now_ += step) session_->tick(now_);
  }

  BoxOptions options_;
  // Declared before session_, which sends into it, so that it outlives the session on destruction.
  RecordingOut out_;
  std::unique_ptr<BoxSession> session_;
  int64_t now_ = kT0;
};

TEST_F(BoxSessionTest, TheFirstClaimantOwnsTheOutputsAndTheStatusSaysSo) {
  make({"--model", "8pre", "--card", "USB Audio", "--latency-mode", "low", "--playout-byte", "3"});
  claim(kHostA, 0xC0FFEE, kT0);
  session_->tick(kT0);
  const kel::driver::StageboxStatus s = last_status_to(kHostA);
  ASSERT_TRUE(s.valid());
  EXPECT_EQ(uint32_t(s.record.version), 20u);
  EXPECT_TRUE(s.group_valid(kel::driver::StatusGroup::V20));
  EXPECT_EQ(uint16_t(s.record.receive_port), 6138);
  EXPECT_STREQ(s.record.model, "8pre");
  EXPECT_STREQ(s.record.card_name, "USB Audio");
  EXPECT_EQ(s.record.playout_byte, 3);
  EXPECT_EQ(uint16_t(s.record.input_channels), 18);
  EXPECT_EQ(uint16_t(s.record.output_channels), 14);
  EXPECT_EQ(s.record.rate_mask, 0x0A);
  EXPECT_EQ(kel::driver::stagebox_latency_mode(s), 2);
  EXPECT_EQ(s.record.owner_state, 2);
  EXPECT_EQ(uint32_t(s.record.owner_uid), 0xC0FFEEu);
  EXPECT_EQ(state_seen_by(kHostA, 0xC0FFEE), kel::driver::ReturnState::Owner);
  EXPECT_EQ(session_->counters().claims_granted, 1u);

  claim(kHostA, 0xC0FFEE, kT0 + 500 * kMs);
  EXPECT_EQ(session_->counters().claims_refreshed, 1u);
}

TEST_F(BoxSessionTest, ALaterClaimantIsDeniedButStillGetsTheCapture) {
  make({});
  claim(kHostA, 1, kT0);
  // Both claims carry the same time, so the order of arrival decides. The refusal concerns the
  // outputs alone: the equal audio counts below show that the denied host gets as much capture as
  // the owner.
  claim(kHostB, 2, kT0);
  run_until(kT0 + 20 * kMs);
  EXPECT_EQ(state_seen_by(kHostA, 1), kel::driver::ReturnState::Owner);
  EXPECT_EQ(state_seen_by(kHostB, 2), kel::driver::ReturnState::Denied);
  EXPECT_EQ(session_->counters().claims_denied, 1u);
  EXPECT_FALSE(audio_to(kHostA).empty());
  EXPECT_EQ(audio_to(kHostA).size(), audio_to(kHostB).size());
}

TEST_F(BoxSessionTest, TheOwnersReleaseLetsTheNextClaimantIn) {
  make({});
  claim(kHostA, 1, kT0);
  // The uid is the owner's, yet the release has no effect, so a matching uid is not enough: the
  // sender has to match too.
  control(kel::driver::make_release(1, kHostB.port), kHostB, kT0);  // not the owner: ignored
  EXPECT_EQ(session_->counters().releases_ignored, 1u);
  control(kel::driver::make_release(1, kHostA.port), kHostA, kT0 + kMs);
  session_->tick(kT0 + kMs);
  EXPECT_EQ(last_status_to(kHostA).record.owner_state, 0);
  claim(kHostB, 2, kT0 + 2 * kMs);
  EXPECT_EQ(session_->counters().claims_granted, 2u);
  EXPECT_TRUE(session_->ownership().is_owner(kHostB));
}

TEST_F(BoxSessionTest, OwnershipLapsesWhenTheOwnerStopsClaiming) {
  make({"--owner-timeout-ms", "1000"});
  claim(kHostA, 1, kT0);
  // The limit is inclusive: 1000 ms after the last claim the owner still holds the outputs, and at
  // 1001 ms it has lost them.
  session_->tick(kT0 + 1000 * kMs);
  EXPECT_TRUE(session_->ownership().has_owner());
  session_->tick(kT0 + 1001 * kMs);
  EXPECT_FALSE(session_->ownership().has_owner());
  EXPECT_EQ(session_->counters().owner_expired, 1u);
}

TEST_F(BoxSessionTest, AForeignOwnerIsReportedAndEveryClaimDenied) {
  make({"--foreign-owner", "10.77.0.9:6134"});
  claim(kHostA, 1, kT0);
  session_->tick(kT0);
  const kel::driver::StageboxStatus s = last_status_to(kHostA);
  uint32_t owner = 0;
  std::memcpy(&owner, s.record.owner_address, 4);
  EXPECT_EQ(emu::ipv4_string(owner), "10.77.0.9");
  EXPECT_EQ(state_seen_by(kHostA, 1), kel::driver::ReturnState::Denied);
  EXPECT_EQ(session_->counters().claims_denied, 1u);
}

TEST_F(BoxSessionTest, AnEchoRequestIsAnsweredWithItsSequence) {
  make({});
  control(kel::driver::make_echo_request(77), kHostA, kT0);
  // No tick has run, so the reply must come straight out of handle_datagram. The check also guards
  // back(), which needs a record that is not empty.
  ASSERT_FALSE(out_.sent.empty());
  const auto& reply = out_.sent.back();
  ControlDatagram r;
  ASSERT_EQ(kel::driver::parse_control(reply.bytes.data(), reply.bytes.size(), &r), kel::driver::ControlParseStatus::Ok);
  EXPECT_TRUE(r.is(ControlType::EchoReply));
  EXPECT_EQ(r.low(), 77u);
  EXPECT_EQ(reply.to, kHostA);
}

TEST_F(BoxSessionTest, CaptureIsSlicedForTheMtuAtTheBoxRate) {
  make({"--tone", "0"});
  claim(kHostA, 1, kT0);
  run_until(kT0 + 100 * kMs);
  const auto audio = audio_to(kHostA);
  // The 18 inputs go out in slices of 4, which gives four full slices and one of 2: five datagrams
  // a block. A remainder of 0 means that the run ends on a whole block.
  ASSERT_EQ(audio.size() % 5, 0u);
  // A block of 64 frames at 48000 Hz lasts 1.333 ms, so 100 ms hold 75 blocks, with one allowed
  // either way.
  EXPECT_GE(audio.size() / 5, 74u);
  EXPECT_LE(audio.size() / 5, 76u);
  const uint16_t firsts[] = {0, 4, 8, 12, 16};
  for (size_t i = 0; i < audio.size(); ++i) {
    const kel::driver::AudioDatagramHeader& h = audio[i].header;
    EXPECT_EQ(h.sequence, audio[0].header.sequence + i / 5);
    EXPECT_EQ(h.first_channel, firsts[i % 5]);
    EXPECT_EQ(h.channels, i % 5 == 4 ? 2 : 4);
    EXPECT_EQ(h.total_channels, 18);
    EXPECT_EQ(h.frames, 64);
    EXPECT_EQ(h.sample_rate, 48000u);
    EXPECT_EQ(h.flags, kel::driver::FLAG_FRAME_MAJOR);
    EXPECT_EQ(h.sender_mtu, 1500);
    EXPECT_EQ(h.timestamp_ns, 0u);
  }
}

TEST_F(BoxSessionTest, TheOwnersRateRequestSwitchesTheRateAfterTheSwitchTime) {
  make({"--rates", "48000:18/14,96000:8/8", "--rate-switch-ms", "250"});
  claim(kHostA, 1, kT0);
  claim(kHostB, 2, kT0);
  control(kel::driver::make_rate_request(44100), kHostA, kT0);  // not supported
  control(kel::driver::make_rate_request(96000), kHostB, kT0);  // a refused claimant, not the owner
  control(kel::driver::make_rate_request(96000), kHostA, kT0);
  EXPECT_EQ(session_->counters().rate_requests_rejected, 2u);
  EXPECT_EQ(session_->counters().rate_requests_honoured, 1u);
  run_until(kT0 + 240 * kMs);
  EXPECT_EQ(session_->rate(), 48000u);
  // Marks the record at 240 ms, while the switch is still 10 ms away. The first audio after this
  // mark must already be at 96000 Hz, so the test also demands that no capture goes out at the old
  // rate in that remaining time.
  const size_t before = out_.sent.size();
  run_until(kT0 + 300 * kMs);
  EXPECT_EQ(session_->rate(), 96000u);
  EXPECT_EQ(session_->counters().rate_switches, 1u);
  const kel::driver::StageboxStatus s = last_status_to(kHostA);
  EXPECT_EQ(uint16_t(s.record.input_channels), 8);
  EXPECT_EQ(uint16_t(s.record.output_channels), 8);
  const auto audio = audio_to(kHostA, before);
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(audio.front().header.sample_rate, 96000u);
  EXPECT_EQ(audio.front().total_channels, 8);
}

TEST_F(BoxSessionTest, PlaybackFromTheOwnerIsReassembledAndLoopedBackIntoTheCapture) {
  // With the tone at 0 the box's own capture is silent, so a sample other than zero has to come
  // from the loopback.
  make({"--loopback-delay-ms", "10", "--tone", "0"});
  claim(kHostA, 1, kT0);
  // 14 channels of 32 frames, every sample 0.5, sliced for MTU 1500 (two datagrams a block).
  std::vector<float> planar(14 * 32, 0.5f);
  uint8_t buffer[kel::driver::kDatagramBufferSize];
  uint32_t sequence = 0;
  const size_t first_audio = out_.sent.size();
  // Ticks every 333333 ns and sends a block on every second tick, 666666 ns apart. That is the
  // length of 32 frames at 48000 Hz, so playback arrives in real time. Over 60 ms this makes 91
  // blocks, well above the 80 asked for below.
  for (; now_ <= kT0 + 60 * kMs; now_ += kMs / 3) {
    session_->tick(now_);
    if ((now_ - kT0) % (2 * kMs / 3) != 0) continue;
    kel::driver::AudioBlockSource src;
    src.samples = planar.data();
    src.layout = kel::driver::kLayoutPlanar;
    src.total_channels = 14;
    src.frames = 32;
    src.mtu = 1500;
    src.sequence = sequence++;
    src.sample_rate = 48000;
    kel::driver::packetize_audio(src, buffer, sizeof buffer, [&](const uint8_t* d, size_t n, uint16_t, uint16_t) {
      session_->handle_datagram(d, n, kHostA, now_);
    });
  }
  // Sent once, after the loop, so a foreign count of exactly 1 also shows that none of the owner's
  // datagrams was taken for foreign.
  session_->handle_datagram(buffer, 32 + 4 * 8 * 32, kHostB, now_);  // from a host that does not own the outputs
  const BoxReport r = session_->report(now_);
  EXPECT_GT(r.playback.blocks_complete, 80u);
  EXPECT_EQ(r.playback.blocks_incomplete, 0u);
  EXPECT_EQ(r.playback_shape.total_channels, 14);
  EXPECT_EQ(r.playback_shape.slice_channels, 8);
  EXPECT_EQ(r.counters.playback_foreign, 1u);
  // 10 ms at 48000 Hz are 480 frames.
  EXPECT_EQ(r.loopback_delay_frames, 480u);

  // Capture channels 0..13 carry the playback once the delay has passed; 14..17 stay silent.
  bool looped = false;
  for (const auto& d : audio_to(kHostA, first_audio)) {
    for (size_t f = 0; f < d.header.frames; ++f) {
      for (size_t c = 0; c < d.header.channels; ++c) {
        const size_t channel = d.header.first_channel + c;
        // Samples lie frame by frame: in a slice of 4 channels, channel 1 of frame 2 is at 2 * 4 +
        // 1 = 9.
        const float v = d.sample(f * d.header.channels + c);
        if (channel >= 14) EXPECT_EQ(v, 0.0f);
        else if (v != 0.0f) {
          // Zeros are passed over because capture sent before the delay has run out carries no
          // playback yet; looped makes sure that some did arrive.
          EXPECT_EQ(v, 0.5f);
          looped = true;
        }
      }
    }
  }
  EXPECT_TRUE(looped);
}

TEST_F(BoxSessionTest, ThePauseHoldsTheCaptureBackAndThenSendsItAll) {
  // The pause covers 50 to 150 ms, so the counts taken at 60 and at 140 ms must be equal.
  make({"--pause-ms", "100", "--pause-at-s", "0.05"});
  claim(kHostA, 1, kT0);
  run_until(kT0 + 60 * kMs);
  const size_t at_pause = audio_to(kHostA).size();
  run_until(kT0 + 140 * kMs);
  EXPECT_EQ(audio_to(kHostA).size(), at_pause);
  run_until(kT0 + 200 * kMs);
  // 200 ms hold 150 blocks. Reaching 149 shows that the held blocks were sent late and not
  // dropped, as without them there would be about 75.
  EXPECT_GE(audio_to(kHostA).size() / 5, 149u);
  EXPECT_EQ(session_->counters().pauses, 1u);
}

TEST_F(BoxSessionTest, AMovedDataPortAndALatencyModeChangeGoOutInTheNextStatus) {
  make({});
  control(kel::driver::make_echo_request(1), kHostA, kT0);  // known host: gets status
  session_->set_data_port(7000);
  // A host without a claim may change the mode. The 1 sent here reads back from the status as 2,
  // the same value that the "low" option gives.
  control(kel::driver::make_control(ControlType::LatencyMode, 1), kHostB, kT0);
  session_->tick(kT0 + kMs);
  const kel::driver::StageboxStatus s = last_status_to(kHostA);
  EXPECT_EQ(uint16_t(s.record.receive_port), 7000);
  EXPECT_EQ(kel::driver::stagebox_latency_mode(s), 2);
  EXPECT_EQ(session_->counters().port_moves, 1u);
}

TEST_F(BoxSessionTest, HostsThatAnnounceThemselvesGetTheStatusWithoutClaiming) {
  make({});
  const emu::Endpoint announced = host(1, 6200);
  session_->set_announced_hosts({announced});
  // The host has sent nothing: being on the list is enough for a status, while capture takes a
  // claim, even a denied one, or a --capture-to entry.
  session_->tick(kT0);
  EXPECT_TRUE(last_status_to(announced).valid());
  EXPECT_TRUE(audio_to(announced).empty());
}

TEST_F(BoxSessionTest, ScriptedLossesDropWholeBlocksOrTheOneSliceOfAChannel) {
  // Each value is a time in seconds and then what to lose: 3 blocks from 0.05 s on, and at 0.08 s
  // the slice with channel 5 in it, channels 4 to 7.
  make({"--tone", "0", "--lose-blocks", "0.05:3", "--lose-slice", "0.08:5"});
  claim(kHostA, 1, kT0);
  run_until(kT0 + 120 * kMs);
  std::map<uint32_t, std::set<uint16_t>> firsts;
  for (const auto& a : audio_to(kHostA)) firsts[a.header.sequence].insert(a.header.first_channel);
  // Lost blocks still use up their sequence numbers, so they show as a hole: numbers 10 to 19 with
  // 7 of them present give a span of 10 and 3 missing. The map is sorted, so its ends are the
  // lowest and highest number.
  const uint32_t span = firsts.rbegin()->first - firsts.begin()->first + 1;
  EXPECT_EQ(span - firsts.size(), 3u);  // three whole blocks are missing, one after another
  std::vector<uint32_t> missing;
  for (uint32_t s = firsts.begin()->first; s <= firsts.rbegin()->first; ++s)
    if (!firsts.count(s)) missing.push_back(s);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[2] - missing[0], 2u);
  size_t partial = 0;
  for (const auto& [sequence, set] : firsts) {
    if (set.size() == 5) continue;
    ++partial;
    EXPECT_EQ(set, (std::set<uint16_t>{0, 8, 12, 16})) << sequence;  // channels 4..7 travel together
    EXPECT_GT(sequence, missing[2]);
  }
  EXPECT_EQ(partial, 1u);
  EXPECT_EQ(session_->counters().scripted_lost_blocks, 3u);
  EXPECT_EQ(session_->counters().scripted_lost_slices, 1u);
}

TEST_F(BoxSessionTest, EachCaptureBlocksMarkTellsHowManyCaptureDatagramsWentThroughEachOfItsDatagrams) {
  // Scripted losses of whole blocks and of a slice: what the box never sent it does not count.
  make({"--tone", "0", "--lose-blocks", "0.02:2", "--lose-slice", "0.03:5"});
  claim(kHostA, 1, kT0);
  run_until(kT0 + 60 * kMs);
  std::map<uint32_t, CaptureMark> marks;
  for (const CaptureMark& m : session_->report(now_).capture_marks) marks[m.sequence] = m;
  const auto audio = audio_to(kHostA);
  ASSERT_GT(audio.size(), 100u);
  uint64_t index = 0;
  size_t exact = 0;
  std::set<uint16_t> counted_lost_slice;  // channels whose count takes in the slice lost before them
  for (const auto& a : audio) {
    ++index;  // this is the index-th capture datagram the claimant got
    const auto m = marks.find(a.header.sequence);
    ASSERT_NE(m, marks.end()) << a.header.sequence;
    EXPECT_EQ(m->second.slice_channels, 4u);
    // The mark belongs to the whole block, and the first channel picks the datagram within it. In
    // the block without channels 4 to 7 the lost slice is still counted: if channel 0 is datagram
    // 101, channel 8 arrives as 102 but its count says 103.
    const uint64_t through = m->second.sent_through(a.header.first_channel);
    if (through == index) {
      ++exact;
    } else {
      EXPECT_EQ(through, index + 1) << a.header.sequence << " ch " << a.header.first_channel;
      counted_lost_slice.insert(a.header.first_channel);
    }
  }
  // Just the three datagrams behind the lost slice are one too high. The next block is exact
  // again, so the difference does not carry over.
  EXPECT_EQ(exact + 3, audio.size());
  EXPECT_EQ(counted_lost_slice, (std::set<uint16_t>{8, 12, 16}));
  EXPECT_EQ(session_->counters().scripted_lost_blocks, 2u);
  EXPECT_EQ(session_->counters().scripted_lost_slices, 1u);
}

TEST_F(BoxSessionTest, CaptureToEndpointsGetCaptureAndStatusWithoutClaiming) {
  const emu::Endpoint listener = host(3, 6134);
  make({"--capture-to", "127.0.0.3:6134"});
  run_until(kT0 + 20 * kMs);
  EXPECT_TRUE(last_status_to(listener).valid());
  // 20 ms hold 15 blocks of five datagrams, and one block is allowed to be outstanding.
  EXPECT_GE(audio_to(listener).size(), 5u * 14);
  EXPECT_EQ(session_->ownership().has_owner(), false);
  claim(listener, 1, now_);  // a claimant that is also listed gets each datagram once
  // Taken after the claim, so the blocks below are sent while the host is both listed and a
  // claimant. A second copy would make 10 datagrams a block.
  const size_t before = out_.sent.size();
  run_until(now_ + 10 * kMs);
  std::map<uint32_t, int> per_block;
  for (const auto& a : audio_to(listener, before)) ++per_block[a.header.sequence];
  for (const auto& [sequence, count] : per_block) EXPECT_EQ(count, 5) << sequence;
}

TEST_F(BoxSessionTest, SendInputsMakesTheCaptureDisagreeWithTheAnnouncedInputs) {
  make({"--send-inputs", "16"});
  claim(kHostA, 1, kT0);
  run_until(kT0 + 10 * kMs);
  EXPECT_EQ(uint16_t(last_status_to(kHostA).record.input_channels), 18);
  const auto audio = audio_to(kHostA);
  ASSERT_FALSE(audio.empty());
  for (const auto& a : audio) EXPECT_EQ(a.total_channels, 16);
}

TEST_F(BoxSessionTest, TheReportKeepsTheLastReleaseAndTheFirstClaimAfterAPortMove) {
  make({});
  claim(kHostA, 1, kT0);
  session_->set_data_port(7000, kT0 + 100 * kMs);
  claim(kHostA, 1, kT0 + 130 * kMs);
  // This later claim must not replace the one at 130 ms, which is the first after the move.
  claim(kHostA, 1, kT0 + 630 * kMs);
  control(kel::driver::make_release(1, kHostA.port), kHostA, kT0 + 900 * kMs);
  const BoxReport r = session_->report(kT0 + 1000 * kMs);
  EXPECT_EQ(r.port_moved_ns, kT0 + 100 * kMs);
  EXPECT_EQ(r.first_claim_after_move_ns, kT0 + 130 * kMs);
  EXPECT_EQ(r.last_release_ns, kT0 + 900 * kMs);
  const std::string line = report_progress_line(r);
  // The progress line shows the time since the start, 1.0 s, while the JSON times below are
  // absolute and include the 10 s of kT0.
  EXPECT_NE(line.find("[box    1.0 s] kel-box-emu 48000 Hz, 18 in / 14 out"), std::string::npos) << line;
  const std::string json = report_json(r);
  EXPECT_NE(json.find("\"times\":{\"last_release_ns\":10900000000,\"port_moved_ns\":10100000000,"
                      "\"first_claim_after_move_ns\":10130000000}"),
            std::string::npos)
      << json;
}

}  // namespace
}  // namespace kel::boxemu
