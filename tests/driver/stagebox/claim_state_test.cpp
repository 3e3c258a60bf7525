/*
 * Drives ClaimState by hand with made-up nanosecond times, so the timing rules are checked to the
 * nanosecond without sleeping. Claims are wanted while set_claim is on, for two seconds after it
 * goes off, and for four seconds after a rate request is queued. Each transmit turn asks for the
 * next action: a claim, one release once the window has closed, or nothing. Ownership results feed
 * back through store_ownership, which reports the old and new state and hands out a queued rate
 * when the result is Owner.
 */
#include "driver/stagebox/claim_state.h"

#include <gtest/gtest.h>

#include "tests/support/time_units.h"

namespace kel::driver {
namespace {

using test::kMs;
// This is 1000 seconds in nanoseconds. Times in the tests are offsets from it, so only differences
// between calls matter.
constexpr int64_t kT0 = 1'000'000'000'000;

// A fresh state already counts as released, so no release is owed even ten seconds after start.
TEST(ClaimState, TransportThatNeverClaimedNeverReleases) {
  ClaimState c;
  EXPECT_FALSE(c.on_start(kT0));
  EXPECT_TRUE(c.released());
  EXPECT_EQ(c.on_transmit_turn(kT0 + 10 * kMs).action, ClaimAction::None);
  EXPECT_EQ(c.on_transmit_turn(kT0 + 10'000 * kMs).action, ClaimAction::None);
}

// The turn that returns Claim also stamps last_claim_sent, and the interval runs from that stamp.
// After the claim at 2 ms, 501 ms is only 499 ms later and gives None, while 502 ms is exactly 500
// ms later and claims again.
TEST(ClaimState, ClaimIsSentAtOnceAfterSetClaimThenEvery500Ms) {
  ClaimState c;
  c.on_start(kT0);
  EXPECT_TRUE(c.set_claim(true, kT0 + kMs));
  EXPECT_FALSE(c.set_claim(true, kT0 + kMs));  // already claiming
  EXPECT_EQ(c.on_transmit_turn(kT0 + 2 * kMs).action, ClaimAction::Claim);
  EXPECT_EQ(c.last_claim_sent(), kT0 + 2 * kMs);
  EXPECT_FALSE(c.released());
  EXPECT_EQ(c.on_transmit_turn(kT0 + 501 * kMs).action, ClaimAction::None);
  EXPECT_EQ(c.on_transmit_turn(kT0 + 502 * kMs).action, ClaimAction::Claim);
  EXPECT_EQ(c.on_transmit_turn(kT0 + 700 * kMs).action, ClaimAction::None);
}

// on_start returns true when a claim is already wanted and records its own time as the last claim,
// so the caller has to send one then. The next claim is due at 1 + 500 = 501 ms.
TEST(ClaimState, StartWhileClaimingClaimsAtOnce) {
  ClaimState c;
  c.set_claim(true, kT0);
  EXPECT_TRUE(c.on_start(kT0 + kMs));
  EXPECT_EQ(c.last_claim_sent(), kT0 + kMs);
  EXPECT_FALSE(c.released());
  // The kick of set_claim was cleared by start; the next claim follows the 500 ms schedule.
  EXPECT_EQ(c.on_transmit_turn(kT0 + 2 * kMs).action, ClaimAction::None);
  EXPECT_EQ(c.on_transmit_turn(kT0 + 501 * kMs).action, ClaimAction::Claim);
}

// The window is half-open: it still holds one nanosecond before two seconds and is closed at
// exactly two seconds. The second set_claim(false) changes nothing and returns false.
TEST(ClaimState, ReleaseFollowsTwoSecondsAfterTheClaimEnds) {
  ClaimState c;
  c.on_start(kT0);
  c.set_claim(true, kT0);
  c.on_transmit_turn(kT0);
  c.store_ownership(ReturnState::Owner, kT0 + 10 * kMs);
  const int64_t off = kT0 + 100 * kMs;
  EXPECT_TRUE(c.set_claim(false, off));
  EXPECT_FALSE(c.set_claim(false, off));
  EXPECT_TRUE(c.claim_window_holds(off + 1'999'999'999));
  EXPECT_FALSE(c.claim_window_holds(off + 2'000'000'000));
  // Claims go on inside the grace window.
  EXPECT_EQ(c.on_transmit_turn(off + 600 * kMs).action, ClaimAction::Claim);
  // The last claim went out at 600 ms, so another has long been due on the schedule, and the
  // window is still open by one nanosecond.
  EXPECT_EQ(c.on_transmit_turn(off + 1'999'999'999).action, ClaimAction::Claim);
  // The release also forgets the ownership: Owner becomes Unknown and owner_dropped tells the
  // caller so. It happens once, since released() is then true and the turn at three seconds gives
  // None.
  const TransmitClaimStep release = c.on_transmit_turn(off + 2'000'000'000);
  EXPECT_EQ(release.action, ClaimAction::Release);
  EXPECT_TRUE(release.owner_dropped);
  EXPECT_EQ(c.return_state(), ReturnState::Unknown);
  EXPECT_TRUE(c.released());
  EXPECT_EQ(c.on_transmit_turn(off + 3'000'000'000).action, ClaimAction::None);
}

// The release action itself does not depend on the return state, but only Owner is reset by it. A
// denial stays known after the claim has ended.
TEST(ClaimState, ReleaseLeavesADeniedStateAlone) {
  ClaimState c;
  c.on_start(kT0);
  c.set_claim(true, kT0);
  c.on_transmit_turn(kT0);
  c.store_ownership(ReturnState::Denied, kT0);
  c.set_claim(false, kT0);
  const TransmitClaimStep release = c.on_transmit_turn(kT0 + 3'000'000'000);
  EXPECT_EQ(release.action, ClaimAction::Release);
  EXPECT_FALSE(release.owner_dropped);
  EXPECT_EQ(c.return_state(), ReturnState::Denied);
}

// on_stop returns true only when it found Owner, and it resets that to Unknown, which is why the
// second call returns false.
TEST(ClaimState, StopReleasesOnlyAnOwner) {
  ClaimState c;
  c.store_ownership(ReturnState::Owner, kT0);
  EXPECT_TRUE(c.on_stop());
  EXPECT_EQ(c.return_state(), ReturnState::Unknown);
  EXPECT_FALSE(c.on_stop());
  c.store_ownership(ReturnState::Denied, kT0);
  EXPECT_FALSE(c.on_stop());
}

// 44100 and 192000 are rejected, while 48000 and 96000 are accepted as rates and then judged by
// the return state. Denied refuses at once and Owner sends at once, so neither leaves a rate in
// the queue, where 0 means empty.
TEST(ClaimState, RateRequestDependsOnTheReturnState) {
  ClaimState c;
  EXPECT_EQ(c.request_rate(44100, kT0), RateRequestOutcome::Rejected);
  EXPECT_EQ(c.request_rate(192000, kT0), RateRequestOutcome::Rejected);
  c.store_ownership(ReturnState::Denied, kT0);
  EXPECT_EQ(c.request_rate(96000, kT0), RateRequestOutcome::Denied);
  c.store_ownership(ReturnState::Owner, kT0);
  EXPECT_EQ(c.request_rate(48000, kT0), RateRequestOutcome::SendNow);
  EXPECT_EQ(c.queued_rate(), 0u);
}

// With the state still Unknown the request is queued, and it opens a claim window of its own
// without any set_claim.
TEST(ClaimState, QueuedRateGoesOutWithTheFirstOwnerStatusBeforeItsDeadline) {
  ClaimState c;
  c.on_start(kT0);
  EXPECT_EQ(c.request_rate(96000, kT0), RateRequestOutcome::Queued);
  EXPECT_EQ(c.queued_rate(), 96000u);
  EXPECT_TRUE(c.claim_window_holds(kT0 + 3'999 * kMs));
  EXPECT_EQ(c.on_transmit_turn(kT0 + kMs).action, ClaimAction::Claim);  // the kick
  EXPECT_EQ(c.on_transmit_turn(kT0 + 501 * kMs).action, ClaimAction::Claim);

  const OwnershipChange denied_first = c.store_ownership(ReturnState::Unknown, kT0 + 1'000 * kMs);
  EXPECT_EQ(denied_first.rate_to_send, 0u);
  EXPECT_EQ(c.queued_rate(), 96000u);  // only an owner result takes the rate

  const OwnershipChange owner = c.store_ownership(ReturnState::Owner, kT0 + 3'000 * kMs);
  EXPECT_EQ(owner.rate_to_send, 96000u);
  EXPECT_TRUE(owner.changed());
  EXPECT_EQ(c.queued_rate(), 0u);
  // The rate was handed out by the previous Owner result, so a repeated one must not send it
  // twice.
  const OwnershipChange again = c.store_ownership(ReturnState::Owner, kT0 + 3'100 * kMs);
  EXPECT_EQ(again.rate_to_send, 0u);
  EXPECT_FALSE(again.changed());
}

// The four-second window excludes its end: 3'999 ms still holds in the test above, 4'000 ms does
// not. An Owner result at five seconds therefore carries no rate.
TEST(ClaimState, QueuedRateIsDroppedAfterItsDeadline) {
  ClaimState c;
  c.on_start(kT0);
  c.request_rate(96000, kT0);
  EXPECT_FALSE(c.claim_window_holds(kT0 + 4'000 * kMs));
  const TransmitClaimStep first = c.on_transmit_turn(kT0);
  EXPECT_EQ(first.action, ClaimAction::Claim);
  // Past the deadline the window closes and the transport releases once.
  EXPECT_EQ(c.on_transmit_turn(kT0 + 4'000 * kMs).action, ClaimAction::Release);
  const OwnershipChange late = c.store_ownership(ReturnState::Owner, kT0 + 5'000 * kMs);
  EXPECT_EQ(late.rate_to_send, 0u);
  EXPECT_EQ(c.queued_rate(), 0u);
}

// changed() compares the two states of one call, so storing Denied twice reports a change only the
// first time.
TEST(ClaimState, OwnershipChangesReportOldAndNew) {
  ClaimState c;
  OwnershipChange ch = c.store_ownership(ReturnState::Denied, kT0);
  EXPECT_EQ(ch.old_state, ReturnState::Unknown);
  EXPECT_EQ(ch.new_state, ReturnState::Denied);
  EXPECT_TRUE(ch.changed());
  ch = c.store_ownership(ReturnState::Denied, kT0);
  EXPECT_FALSE(ch.changed());
  ch = c.store_ownership(ReturnState::Unknown, kT0);
  EXPECT_EQ(ch.old_state, ReturnState::Denied);
  EXPECT_TRUE(ch.changed());
}

// A claim sent outside the transmit turn moves the schedule too. After the note at 400 ms, 600 ms
// is only 200 ms later and gives None, although the turn's own claim is 600 ms old; 900 ms is
// exactly 500 ms later.
TEST(ClaimState, NoteClaimSentRestartsTheSchedule) {
  ClaimState c;
  c.set_claim(true, kT0);
  c.on_transmit_turn(kT0);
  c.note_claim_sent(kT0 + 400 * kMs);
  EXPECT_EQ(c.on_transmit_turn(kT0 + 600 * kMs).action, ClaimAction::None);
  EXPECT_EQ(c.on_transmit_turn(kT0 + 900 * kMs).action, ClaimAction::Claim);
}

}  // namespace
}  // namespace kel::driver
