/*
 * Keeps a small table of hosts that claim the box, at most one of them the owner of the outputs. A
 * claim adds or updates an entry even when ownership is refused; release and expire take entries
 * out. The owner is held as an index, and claim swaps a new owner into slot 0, so erasing entries
 * behind it cannot shift it. When the owner goes, nobody is promoted: the next claim to arrive
 * takes the outputs.
 */
#include "tools/kel-box-emu/box_ownership.h"

#include <algorithm>
#include <utility>

namespace kel::boxemu {

BoxOwnership::BoxOwnership(int64_t lease_ns, std::optional<emu::Endpoint> foreign_owner)
    : lease_ns_(lease_ns), foreign_(std::move(foreign_owner)) {
  claimants_.reserve(kMaxClaimants);
}

Claimant* BoxOwnership::find(const emu::Endpoint& from) {
  for (Claimant& c : claimants_)
    if (c.endpoint == from) return &c;
  return nullptr;
}

ClaimResult BoxOwnership::claim(const emu::Endpoint& from, uint16_t claim_port, uint32_t uid, int64_t now_ns) {
  Claimant* c = find(from);
  if (c != nullptr) {
    if (owner_ && c == &claimants_[*owner_]) {
      // Another identity on the owner's endpoint is not the owner and does not keep it alive.
      if (c->claim_port != claim_port || c->uid != uid) return ClaimResult::Denied;
      c->last_claim_ns = now_ns;
      return ClaimResult::Refreshed;
    }
    // A claimant that is not the owner may change its port and identity; the latest claim replaces
    // them.
    c->last_claim_ns = now_ns;
    c->claim_port = claim_port;
    c->uid = uid;
  } else {
    if (claimants_.size() >= kMaxClaimants) return ClaimResult::TableFull;
    claimants_.push_back(Claimant{from, claim_port, uid, now_ns});
    c = &claimants_.back();
  }
  // A refused claimant reaches this test again with its next claim, so it is granted once owner_
  // is empty.
  if (foreign_ || owner_) return ClaimResult::Denied;
  // The owner moves to the front so capture reaches it first.
  std::iter_swap(claimants_.begin(), claimants_.begin() + (c - claimants_.data()));
  owner_ = 0;
  return ClaimResult::Granted;
}

ReleaseResult BoxOwnership::release(const emu::Endpoint& from, uint16_t claim_port, uint32_t uid) {
  Claimant* c = find(from);
  if (c == nullptr) return ReleaseResult::Ignored;
  const size_t index = size_t(c - claimants_.data());
  const bool owner = owner_ && *owner_ == index;
  // The owner must repeat its claimed port and uid; other claimants are matched by endpoint alone.
  if (owner && (c->claim_port != claim_port || c->uid != uid)) return ReleaseResult::Ignored;
  claimants_.erase(claimants_.begin() + std::ptrdiff_t(index));
  if (owner) {
    owner_.reset();
    return ReleaseResult::Released;
  }
  return ReleaseResult::Unsubscribed;
}

bool BoxOwnership::expire(int64_t now_ns) {
  bool owner_gone = false;
  // Walking backwards keeps the indexes still to visit valid after an erase. An entry exactly
  // lease_ns_ old stays.
  for (size_t i = claimants_.size(); i-- > 0;) {
    if (now_ns - claimants_[i].last_claim_ns <= lease_ns_) continue;
    if (owner_ && *owner_ == i) {
      owner_.reset();
      owner_gone = true;
    }
    claimants_.erase(claimants_.begin() + std::ptrdiff_t(i));
  }
  return owner_gone;
}

bool BoxOwnership::is_owner(const emu::Endpoint& from) const {
  return owner_ && claimants_[*owner_].endpoint == from;
}

bool BoxOwnership::may_configure(const emu::Endpoint& from) const {
  const OwnerReport owner = report();
  if (owner.state == 0 || is_owner(from)) return true;
  if (from.address != owner.address) return false;
  for (const Claimant& c : claimants_)
    if (c.endpoint == from) return false;
  // A configured foreign owner fails here even when the address matches, so nobody may configure
  // the box then.
  return !foreign_;
}

OwnerReport BoxOwnership::report() const {
  if (foreign_) return OwnerReport{foreign_->address, foreign_->port, 1, 0};
  if (!owner_) return OwnerReport{};
  const Claimant& c = claimants_[*owner_];
  return OwnerReport{c.endpoint.address, c.claim_port, uint8_t(c.uid != 0 ? 2 : 1), c.uid};
}

}  // namespace kel::boxemu
