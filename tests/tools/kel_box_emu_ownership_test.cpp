/*
 * Exercises BoxOwnership, which lends the box's outputs to one host at a time and keeps a table of
 * the hosts that take its capture. Claims, releases and expiry carry the time or the sender as
 * plain arguments, so a lease can run out without waiting. A denied claimant still gets a place in
 * the table, and who owns the outputs also decides who may change settings.
 */
#include <gtest/gtest.h>

#include "tools/kel-box-emu/box_ownership.h"

namespace kel::boxemu {
namespace {

// Five seconds in nanoseconds, the unit of the times passed to claim and expire.
constexpr int64_t kLease = 5'000'000'000;

emu::Endpoint at(uint16_t port) { return emu::Endpoint{0x0100007F, port}; }

TEST(BoxOwnership, OwnerStateTellsWhetherTheHostIdentityCounts) {
  BoxOwnership o(kLease, std::nullopt);
  EXPECT_EQ(o.report().state, 0);
  ASSERT_EQ(o.claim(at(6134), 6134, 0, 0), ClaimResult::Granted);
  EXPECT_EQ(o.report().state, 1);  // no identity given: the port identifies the owner
  // Giving the outputs back lets the next claim start a new ownership, this time with an identity,
  // which raises the state from 1 to 2.
  ASSERT_EQ(o.release(at(6134), 6134, 0), ReleaseResult::Released);
  ASSERT_EQ(o.claim(at(6134), 6134, 99, 0), ClaimResult::Granted);
  const OwnerReport r = o.report();
  EXPECT_EQ(r.state, 2);
  EXPECT_EQ(r.uid, 99u);
  EXPECT_EQ(r.port, 6134);
  EXPECT_EQ(r.address, 0x0100007Fu);
}

TEST(BoxOwnership, AnotherIdentityOnTheOwnersEndpointIsNotTheOwner) {
  BoxOwnership o(kLease, std::nullopt);
  o.claim(at(6134), 6134, 1, 0);
  // Address and port match the owner's, but identity 2 is not 1, so the endpoint alone does not
  // make a sender the owner.
  EXPECT_EQ(o.claim(at(6134), 6134, 2, 1), ClaimResult::Denied);
  EXPECT_EQ(o.release(at(6134), 6134, 2), ReleaseResult::Ignored);
  // Its claims do not keep the owner's lease alive.
  EXPECT_EQ(o.claim(at(6134), 6134, 2, kLease), ClaimResult::Denied);
  // The owner last claimed at 0, so its lease is over one nanosecond past kLease.
  EXPECT_TRUE(o.expire(kLease + 1));
}

TEST(BoxOwnership, ADeniedClaimantsReleaseOnlyEndsItsCapture) {
  BoxOwnership o(kLease, std::nullopt);
  o.claim(at(6134), 6134, 1, 0);
  EXPECT_EQ(o.claim(at(6135), 6135, 2, 0), ClaimResult::Denied);
  EXPECT_EQ(o.claimants().size(), 2u);
  EXPECT_EQ(o.release(at(6135), 6135, 2), ReleaseResult::Unsubscribed);
  EXPECT_EQ(o.claimants().size(), 1u);
  EXPECT_TRUE(o.is_owner(at(6134)));
}

TEST(BoxOwnership, AWaitingClaimantTakesOverOnceTheOwnerIsGone) {
  BoxOwnership o(kLease, std::nullopt);
  o.claim(at(6134), 6134, 1, 0);
  o.claim(at(6135), 6135, 2, 0);
  o.claim(at(6135), 6135, 2, kLease);  // keeps claiming; the owner does not
  EXPECT_TRUE(o.expire(kLease + 1));
  // Expiry does not hand the outputs over by itself; the waiting host gets them with its next
  // claim.
  EXPECT_EQ(o.claim(at(6135), 6135, 2, kLease + 2), ClaimResult::Granted);
  EXPECT_EQ(o.claimants().front().endpoint, at(6135));
}

TEST(BoxOwnership, TheClaimantTableHasAnEnd) {
  BoxOwnership o(kLease, std::nullopt);
  for (uint16_t p = 0; p < BoxOwnership::kMaxClaimants; ++p) o.claim(at(7000 + p), 7000 + p, 1, 0);
  // Every endpoint takes its own place even though all share identity 1. Once the table is full, a
  // newcomer is told so rather than being denied.
  EXPECT_EQ(o.claim(at(8000), 8000, 1, 0), ClaimResult::TableFull);
  EXPECT_EQ(o.claimants().size(), BoxOwnership::kMaxClaimants);
}

TEST(BoxOwnership, AForeignOwnerKeepsTheOutputs) {
  BoxOwnership o(kLease, emu::Endpoint{0x09004D0A, 6134});
  EXPECT_EQ(o.claim(at(6134), 6134, 1, 0), ClaimResult::Denied);
  EXPECT_FALSE(o.is_owner(at(6134)));
  EXPECT_EQ(o.report().state, 1);
  EXPECT_EQ(o.report().address, 0x09004D0Au);
  EXPECT_EQ(o.claimants().size(), 1u);  // it still takes the capture
}

TEST(BoxOwnership, SettingsComeFromTheOwningHostButNotFromARefusedClaimant) {
  BoxOwnership o(kLease, std::nullopt);
  EXPECT_TRUE(o.may_configure(at(40000)));  // nobody owns the outputs
  o.claim(at(6134), 6134, 1, 0);
  o.claim(at(6135), 6135, 2, 0);
  EXPECT_TRUE(o.may_configure(at(6134)));
  EXPECT_TRUE(o.may_configure(at(40000)));   // a tool on the owner's host
  EXPECT_FALSE(o.may_configure(at(6135)));   // the refused claimant
  EXPECT_FALSE(o.may_configure(emu::Endpoint{0x0200007F, 6134}));
  BoxOwnership foreign(kLease, emu::Endpoint{0x0100007F, 6134});
  // A foreign owner on the sender's own address still blocks settings, so the rule for tools on
  // the owner's host does not extend to it.
  EXPECT_FALSE(foreign.may_configure(at(40000)));
}

}  // namespace
}  // namespace kel::boxemu
