// The claim on the box as the transmit and receive turns carry it out: the claim schedule, the echo,
// ownership from the box's status, queued rates and a box that moves or comes back.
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

namespace kel::driver::claim_keeper_test {
namespace {

using namespace test;

// Control code 13 is the echo request and its value is a running number, so the first one carries
// 1.
TEST(ClaimKeeper, StartSendsOneEchoRequestAndNoClaimWhenNotClaiming) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  SendCapture capture;
  ASSERT_TRUE(t->start(48000, 256));
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, control_bytes(13, 1));
  EXPECT_EQ(sent[0].address, kTransportBox);
  EXPECT_EQ(sent[0].port, 6138);
  // The clock has not moved, so no second echo request is due either, and a release would be the
  // only thing left to send.
  t->sender().turn();
  EXPECT_TRUE(capture.take().empty()) << "a transport that never claimed never releases";
}

TEST(ClaimKeeper, ClaimScheduleSendsAnnounceAndClaimThenOneReleaseAfterTheGrace) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  // The capture begins after start, so the first echo request is not in it and the next one seen
  // carries number 2.
  SendCapture capture;
  const std::string name = t->link().direct_host_name();
  EXPECT_EQ(name, "direct-studio-6134");
  const uint32_t uid = t->claims().host_uid();
  EXPECT_EQ(uid, UdpBoxLink::host_uid_for(name));
  // Claim (8) and release (9) carry the same value: the host's identity in the upper 32 bits and
  // its port in the lower 32. The identity is derived from the host name, so it stays the same for
  // the same name.
  const uint64_t value = (uint64_t{uid} << 32) | 6134u;

  t->set_claim(true);
  t->sender().turn();
  auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, announce_bytes(name, 6134));
  EXPECT_EQ(sent[0].port, 6163) << "the announcement goes to the box's beacon port";
  EXPECT_EQ(sent[1].bytes, control_bytes(8, value));
  EXPECT_EQ(sent[1].port, 6138);

  // Claims are 500 ms apart, and the two checks stand one millisecond before and exactly on that
  // mark.
  rig.clock->advance_ms(499);
  t->sender().turn();
  EXPECT_TRUE(capture.take().empty());
  rig.clock->advance_ms(1);
  t->sender().turn();
  sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].bytes, control_bytes(8, value));

  t->set_claim(false);
  // The grace of 2000 ms counts from set_claim(false), here at 500 ms, so the turn at 2499 ms
  // still claims and the one at 2500 ms releases. Several claim periods passed without a turn, yet
  // only one claim goes out: missed ones are not made up.
  rig.clock->advance_ms(1999);
  t->sender().turn();  // still inside the grace window: claims go on (and the echo request is due)
  sent = capture.take();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].bytes, control_bytes(8, value));
  EXPECT_EQ(sent[2].bytes, control_bytes(13, 2));
  rig.clock->advance_ms(1);
  t->sender().turn();
  sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, control_bytes(9, value));
  rig.clock->advance_ms(100);
  t->sender().turn();
  EXPECT_TRUE(capture.take().empty()) << "one release only";
}

TEST(ClaimKeeper, StartWhileClaimingClaimsAtOnce) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  // Before start the wish is only stored. Start itself then sends the announcement, the claim and
  // the echo request, with no sender turn needed.
  t->set_claim(true);
  SendCapture capture;
  ASSERT_TRUE(t->start(48000, 256));
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 3u);
  // The announcement is recognised by its length here and in later tests: with this host name it
  // is 77 bytes long.
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_TRUE(is_control(sent[1], 8));
  EXPECT_TRUE(is_control(sent[2], 13));
}

TEST(ClaimKeeper, EchoReplyGivesTheRoundTripAndALostOneMakesItUnknown) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_EQ(t->echo_rtt_us(), -1.0);
  rig.clock->advance_ms(3);
  // Request 1 left during start and the reply carrying the same number arrives 3 ms later, which
  // gives 3000 microseconds.
  rig.sockets->deliver(control_bytes(14, 1), kTransportBox);
  t->receiver().turn(false);
  EXPECT_DOUBLE_EQ(t->echo_rtt_us(), 3000.0);
  rig.clock->advance_ms(1000);
  t->sender().turn();  // request 2
  rig.clock->advance_ms(1000);
  t->sender().turn();  // request 3; 2 was never answered
  // The value -1 stands for unknown. Once request 3 leaves with request 2 unanswered, the earlier
  // 3000 is no longer reported.
  EXPECT_EQ(t->echo_rtt_us(), -1.0);
}

TEST(ClaimKeeper, OwnerStatusNamingThisHostMakesItOwnerAndTellsTheDevice) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  std::vector<std::pair<ReturnState, std::string>> calls;
  t->link().set_return_changed([&](ReturnState s, const std::string& owner) { calls.emplace_back(s, owner); });
  ASSERT_TRUE(t->start(48000, 256));
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->claims().host_uid())), kTransportBox);
  t->receiver().turn(false);
  EXPECT_EQ(t->return_state(), ReturnState::Owner);
  // The receive turn changes the state, and this call hands the change to the callback. One change
  // must give one call.
  t->link().deliver_return_notices();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, ReturnState::Owner);
  EXPECT_EQ(calls[0].second, "10.0.0.2:6134 uid=" + std::to_string(t->claims().host_uid()));
  EXPECT_EQ(t->link().owner_text(), calls[0].second);

  SendCapture capture;
  // This transport never asked for a claim, but the box named it as owner, so stop still has to
  // release. Afterwards the state is Unknown, because ownership holds only for a running session.
  t->stop();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, control_bytes(9, (uint64_t{t->claims().host_uid()} << 32) | 6134u));
  EXPECT_EQ(t->return_state(), ReturnState::Unknown);
}

// In state 2 address, port and identity must all match. In state 1 address and port are enough, so
// a wrong identity still gives Owner. Address 0 means that nobody owns the box, and a state
// outside these is denied even when everything else matches.
TEST(ClaimKeeper, OwnershipTableDecidesFromAddressPortAndIdentity) {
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
    // Each case gets its own rig and transport, so the return state of one case cannot leak into
    // the next.
    ManualRig rig = lan_rig();
    auto t = rig.make();
    ASSERT_TRUE(t->start(48000, 256));
    rig.sockets->deliver(status_bytes(owned_by(c.address, c.port, c.state, c.right_uid ? t->claims().host_uid() : 77)), kTransportBox);
    t->receiver().turn(false);
    EXPECT_EQ(t->return_state(), c.expected) << c.name;
  }
}

TEST(ClaimKeeper, ForeignOwnerDeniesOutputsAndNamesTheOwner) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  // The owner uses the same port 6134 on another host, so the port alone must not be taken for a
  // match.
  rig.sockets->deliver(status_bytes(owned_by(ip(10, 0, 0, 77), 6134, 2, 4242)), kTransportBox);
  t->receiver().turn(false);
  ASSERT_EQ(t->return_state(), ReturnState::Denied);
  t->link().deliver_return_notices();
  EXPECT_EQ(t->last_error(),
               "выходы стейджбокса заняты: хозяин 10.0.0.77:6134 uid=4242 — устройство работает только входом; "
               "«Забрать» в Driver Panel или остановите хозяина");
  auto block = frames_of(32, 14);
  // Denied closes the ways to reach the outputs: written frames are refused with 0, filling a gap
  // leaves the ring empty, and a rate request is turned down instead of being queued as it is
  // while the owner is unknown.
  EXPECT_EQ(t->write_frames(block.data(), 32, 14), 0u);
  t->fill_output_gap(32, 14);
  EXPECT_EQ(t->sender().ring().fill_samples(), 0u);
  EXPECT_FALSE(t->request_sample_rate(48000));
  // A status that names nobody ends the denied state, and delivering the notice for that change is
  // what empties the error text.
  rig.sockets->deliver(status_bytes(owned_by(0, 0, 0, 0)), kTransportBox);
  t->receiver().turn(false);
  t->link().deliver_return_notices();
  EXPECT_EQ(t->last_error(), "") << "leaving denied clears the text";
}

TEST(ClaimKeeper, OldStatusLeavesTheReturnStateAlone) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  std::vector<uint8_t> bytes = status_bytes(owned_by(ip(10, 0, 0, 77), 6134, 2, 1));
  bytes[4] = 13;
  bytes.resize(700);
  rig.sockets->deliver(bytes, kTransportBox);
  t->receiver().turn(false);
  // A foreign owner leads to Denied when the status is in the current form, so Unknown shows that
  // ownership was not read from this one.
  EXPECT_EQ(t->return_state(), ReturnState::Unknown);
}

TEST(ClaimKeeper, OwnerByPortWhileClaimingRefreshesTheClaim) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_claim(true);
  t->sender().turn();
  capture.take();
  // The next scheduled claim is still 490 ms away, so a claim seen in the coming turn can only
  // come from the owner status. The scheduled claim sent 10 ms earlier does not hold it back.
  rig.clock->advance_ms(10);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 1, 0)), kTransportBox);
  t->receiver().turn(false);
  EXPECT_EQ(t->return_state(), ReturnState::Owner);
  t->sender().turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_TRUE(is_control(sent[1], 8));
}

TEST(ClaimKeeper, OwnerStatusFloodClaimsAtMostOnceEveryHundredMilliseconds) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_claim(true);
  t->sender().turn();
  capture.take();
  // A box reporting owner state 1 with this host's port in every status, one a millisecond.
  size_t claims = 0;
  for (int ms = 0; ms < 1000; ++ms) {
    rig.clock->advance_ms(1);
    rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 1, 0)), kTransportBox);
    t->receiver().turn(false);
    t->sender().turn();
    for (const Sent& s : capture.take()) claims += is_control(s, 8) ? 1 : 0;
  }
  // Ten immediate claims at most, plus the two of the 500 ms schedule.
  EXPECT_GE(claims, 10u);
  // Without the limit nearly every one of the 1000 turns would carry a claim. The lower bound
  // matters as well: it shows that refreshes are spaced out and not dropped altogether.
  EXPECT_LE(claims, 12u);
}

TEST(ClaimKeeper, QueuedRateGoesOutWithTheFirstOwnerStatusBeforeItsDeadline) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  // 44100 is refused outright, while 96000 is accepted although no owner is known yet: it is
  // queued until the box names this host.
  EXPECT_FALSE(t->request_sample_rate(44100));
  EXPECT_TRUE(t->request_sample_rate(96000));
  // Nobody called set_claim here. The queued rate alone makes the sender claim, since without a
  // claim the box would have no reason to name this host as owner.
  t->sender().turn();
  auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u) << "the queued request claims at once";
  EXPECT_TRUE(is_control(sent[1], 8));
  rig.clock->advance_ms(3000);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->claims().host_uid())), kTransportBox);
  t->receiver().turn(false);
  // As owner the request is sent inside the call itself, while the queued 96000 waits for the next
  // sender turn. The box therefore gets 48000 first and 96000 after it.
  EXPECT_TRUE(t->request_sample_rate(48000)) << "owner: sent at once";
  sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_EQ(sent[1].bytes, control_bytes(7, 48000));
  t->sender().turn();
  sent = capture.take();
  // Only the first two datagrams are fixed, because this turn may also carry a scheduled claim and
  // an echo request that have fallen due.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes.size(), 77u);
  EXPECT_EQ(sent[1].bytes, control_bytes(7, 96000)) << "the queued rate follows the owner status";
}

TEST(ClaimKeeper, BoxMovingItsDataPortIsFollowedWithAClaim) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  SendCapture capture;
  t->set_claim(true);
  t->sender().turn();
  capture.take();
  StageboxStatusContent s;
  s.data_port = 7000;
  rig.sockets->deliver(status_bytes(s), kTransportBox);
  t->receiver().turn(false);
  // The low 16 bits of the endpoint are the port. The data path and the stored addressing must
  // both move to 7000, or claims and audio would go to different ports.
  EXPECT_EQ(t->link().path().endpoint() & 0xFFFF, 7000u);
  EXPECT_EQ(t->link().box_addressing().box_port, 7000);
  t->sender().turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(is_control(sent[1], 8));
  EXPECT_EQ(sent[1].port, 7000);
}

// Claims the box while one cycle of 16 frames by 14 channels goes out, then takes the box's status
// naming this host as its owner.
void claim_and_own(ManualRig& rig, UdpStageboxTransport& t, std::vector<float>& block) {
  t.set_claim(true);
  ASSERT_EQ(t.write_frames(block.data(), 16, 14), 16u);
  t.sender().turn();
  // Leaves the clock 200 ms after the first claim. The next scheduled one is then 300 ms away, so
  // a claim that a caller sees sooner has another cause.
  rig.clock->advance_ms(200);
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t.claims().host_uid())), kTransportBox);
  t.receiver().turn(false);
  ASSERT_EQ(t.return_state(), ReturnState::Owner);
}

TEST(ClaimKeeper, BoxBackOnAnotherAddressIsClaimedBeforeItGetsAudio) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  // With packets of 16 frames each written block fills one packet, so every block can be seen as
  // sent or dropped on its own.
  t->set_packet_frames(16);
  SendCapture capture;
  auto block = frames_of(16, 14);
  // An ASSERT inside a helper only returns from the helper. This wrapper also ends the test, so it
  // cannot go on without ownership.
  ASSERT_NO_FATAL_FAILURE(claim_and_own(rig, *t, block));
  capture.take();

  // The box returns after an outage on another address, 100 ms into the claim schedule.
  rig.clock->advance_ms(100);
  t->adopt_box_address("10.0.0.10");
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->sender().turn();
  const auto sent = capture.take();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].address, ip(10, 0, 0, 10));
  EXPECT_EQ(sent[0].port, 6163) << "the DirectHost announce first";
  EXPECT_TRUE(is_control(sent[1], 8)) << "then the claim";
  EXPECT_EQ(sent[1].address, ip(10, 0, 0, 10));
  // Nothing in this turn may still go to the old address, audio included.
  for (size_t i = 2; i < sent.size(); ++i) EXPECT_EQ(sent[i].address, ip(10, 0, 0, 10));
  EXPECT_FALSE(only_audio(sent).empty());

  // A second move within 100 ms of that claim drops the audio until its claim may go out.
  rig.clock->advance_ms(10);
  t->adopt_box_address("10.0.0.11");
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->sender().turn();
  // The turn at 310 ms sends nothing at all: the claim for the new address has to wait until 100
  // ms after the one sent at 300 ms, and audio may not go ahead of it.
  EXPECT_TRUE(capture.take().empty());
  // At 400 ms the claim may go. It was kept from the second move, so no further call to
  // adopt_box_address is needed.
  rig.clock->advance_ms(90);
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->sender().turn();
  const auto later = capture.take();
  ASSERT_GE(later.size(), 3u);
  EXPECT_TRUE(is_control(later[1], 8));
  EXPECT_EQ(later[1].address, ip(10, 0, 0, 11));
}

// A box that goes quiet (a reboot) and comes back on the same address gets no audio while it is
// gone, and the claim before any audio once it is heard again.
TEST(ClaimKeeper, BoxBackOnTheSameAddressIsClaimedBeforeItGetsAudio) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  t->set_packet_frames(16);
  SendCapture capture;
  auto block = frames_of(16, 14);
  ASSERT_NO_FATAL_FAILURE(claim_and_own(rig, *t, block));
  // A second block, because the first one went out during claim_and_own and was discarded with
  // that capture's contents or is taken together with this one.
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->sender().turn();
  EXPECT_FALSE(only_audio(capture.take()).empty()) << "the box is heard: its audio goes out";

  // Nothing from the box for longer than it ever keeps quiet: it is gone, its audio waits.
  rig.clock->advance_ms(1100);
  // The drop counter is read before the write, so the check below sees just this one block. It is
  // counted as dropped while the box is silent.
  const uint64_t drops = t->sender().counters().frame_drops;
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->sender().turn();
  EXPECT_TRUE(only_audio(capture.take()).empty());
  EXPECT_EQ(t->sender().counters().frame_drops, drops + 1);

  // Back on the same address, with no owner after its restart: announce and claim, then audio.
  rig.clock->advance_ms(1500);
  rig.sockets->deliver(status_bytes(owned_by(0, 0, 0, 0)), kTransportBox);
  t->receiver().turn(false);
  ASSERT_EQ(t->write_frames(block.data(), 16, 14), 16u);
  t->sender().turn();
  const auto sent = capture.take();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0].port, 6163) << "the DirectHost announce first";
  EXPECT_TRUE(is_control(sent[1], 8)) << "then the claim";
  EXPECT_EQ(sent[1].address, kTransportBox);
  EXPECT_FALSE(only_audio(sent).empty());
  // Finds the place of the first audio datagram. The announcement is at 0 and the claim at 1, so
  // audio may start at 2 at the earliest.
  size_t first_audio = 0;
  while (first_audio < sent.size() && only_audio({sent[first_audio]}).empty()) ++first_audio;
  EXPECT_GT(first_audio, 1u) << "no audio before the claim";
}

TEST(ClaimKeeper, SecondStartStopsTheFirstAndReleasesWhenOwner) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  rig.sockets->deliver(status_bytes(owned_by(kTransportHost, 6134, 2, t->claims().host_uid())), kTransportBox);
  t->receiver().turn(false);
  ASSERT_EQ(t->return_state(), ReturnState::Owner);
  SendCapture capture;
  // Starting again without a stop ends the running session first. The release has to be the first
  // datagram, and one close with two opens shows that the old socket was given up. Ownership is
  // then Unknown and has to be learned from a new status.
  ASSERT_TRUE(t->start(96000, 128));
  const auto sent = capture.take();
  ASSERT_GE(sent.size(), 1u);
  EXPECT_TRUE(is_control(sent[0], 9));
  EXPECT_EQ(rig.sockets->closes, 1);
  EXPECT_EQ(rig.sockets->opens, 2);
  EXPECT_EQ(t->return_state(), ReturnState::Unknown);
  EXPECT_EQ(t->settings().rate, 96000u);
}

TEST(ClaimKeeper, TheMailboxHandsARateOverAtOnceAndKeepsAClaimUntilItMayGo) {
  ClaimKeeper keeper;
  // The argument says whether a claim may go out now. It holds back only the claim, never the
  // rate, and a rate of 0 means that none was left.
  ClaimRequests r = keeper.take_requests(true);
  EXPECT_FALSE(r.claim_now);
  EXPECT_EQ(r.rate, 0u);
  keeper.ask_claim();
  keeper.hand_rate(96000);
  r = keeper.take_requests(false);
  EXPECT_FALSE(r.claim_now) << "a claim that may not go yet stays";
  EXPECT_EQ(r.rate, 96000u);
  r = keeper.take_requests(true);
  EXPECT_TRUE(r.claim_now);
  EXPECT_EQ(r.rate, 0u) << "a rate is taken once";
  r = keeper.take_requests(true);
  EXPECT_FALSE(r.claim_now) << "a claim is taken once";
  keeper.hand_rate(48000);
  keeper.hand_rate(96000);
  // There is one place for a rate, so 96000 replaces the 48000 that was not yet taken.
  EXPECT_EQ(keeper.take_requests(true).rate, 96000u) << "the newest rate wins";
}

TEST(ClaimKeeperConcurrent, RequestsLeftWhileTheSenderTakesThemAreNeverLost) {
  ClaimKeeper keeper;
  constexpr uint32_t kRates = 20000;
  std::atomic<bool> done{false};
  std::thread receive([&] {
    // Rates start at 1 because 0 stands for no rate. They only grow, which lets the taking side
    // detect an old one by comparing it with the last.
    for (uint32_t i = 1; i <= kRates; ++i) {
      keeper.hand_rate(i);
      if (i % 3 == 0) keeper.ask_claim();
    }
    done.store(true);
  });
  uint32_t last_rate = 0;
  uint64_t claims = 0;
  uint64_t backwards = 0;
  bool allowed = false;
  auto take = [&] {
    // Allowing claims on every second take makes the keeper hold claims back while the other
    // thread is still adding new requests.
    allowed = !allowed;
    const ClaimRequests r = keeper.take_requests(allowed);
    if (r.rate != 0) {
      // Rates may be skipped, since a newer one replaces an older one, but an equal or smaller one
      // would mean that a rate was taken twice or out of order.
      if (r.rate <= last_rate) ++backwards;
      last_rate = r.rate;
    }
    if (r.claim_now) ++claims;
  };
  while (!done.load()) take();
  receive.join();
  // Allowed flips on each take, so one of these two takes is sure to permit a claim. Together they
  // collect whatever the thread left at the end, and the last check must then find the keeper
  // empty.
  take();
  take();
  EXPECT_EQ(backwards, 0u) << "each rate taken is newer than the one before";
  EXPECT_EQ(last_rate, kRates) << "the last rate handed over is taken";
  // About 6,666 claims are asked for, but requests made between two takes merge into one, so no
  // exact count can be expected.
  EXPECT_GT(claims, 0u);
  const ClaimRequests rest = keeper.take_requests(true);
  EXPECT_FALSE(rest.claim_now);
  EXPECT_EQ(rest.rate, 0u);
}

}  // namespace
}  // namespace kel::driver::claim_keeper_test
