#pragma once
// Who owns the box's outputs, and who takes its capture. The first claimant owns the outputs
// until it releases them or stops claiming for the lease time; later claimants are refused but
// still get the capture (inputs are shared, outputs are not). A configured foreign owner owns
// the outputs for good and every claim is refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "tools/emu-support/endpoint.h"

namespace kel::boxemu {

// A host that claimed the box: where its datagrams come from, the port and identity it claims with.
struct Claimant {
  emu::Endpoint endpoint;
  uint16_t claim_port = 0;
  uint32_t uid = 0;
  int64_t last_claim_ns = 0;
};

// The owner block of the status.
struct OwnerReport {
  uint32_t address = 0;  // network byte order
  uint16_t port = 0;
  uint8_t state = 0;     // 0 none, 1 by port, 2 by port and host identity
  uint32_t uid = 0;
};

enum class ClaimResult : uint8_t { Granted, Refreshed, Denied, TableFull };
enum class ReleaseResult : uint8_t { Released, Unsubscribed, Ignored };

class BoxOwnership {
 public:
  static constexpr size_t kMaxClaimants = 8;

  BoxOwnership(int64_t lease_ns, std::optional<emu::Endpoint> foreign_owner);

  // A claim from `from` with the claim record's port and host identity.
  ClaimResult claim(const emu::Endpoint& from, uint16_t claim_port, uint32_t uid, int64_t now_ns);
  // A release from `from`: the owner's ends the ownership; another claimant's ends its capture.
  ReleaseResult release(const emu::Endpoint& from, uint16_t claim_port, uint32_t uid);
  // Drops claimants silent for longer than the lease; true when the owner was among them.
  bool expire(int64_t now_ns);

  // True when from is the owner's endpoint.
  bool is_owner(const emu::Endpoint& from) const;
  // True when from may change the box's settings: nobody owns the outputs, from is the owner, or
  // from shares the owner's address without being a claimant itself (a tool of the owning host).
  bool may_configure(const emu::Endpoint& from) const;
  bool has_owner() const { return owner_.has_value(); }
  OwnerReport report() const;
  // Every live claimant, the owner first when there is one.
  const std::vector<Claimant>& claimants() const { return claimants_; }

 private:
  Claimant* find(const emu::Endpoint& from);

  const int64_t lease_ns_;
  const std::optional<emu::Endpoint> foreign_;
  std::vector<Claimant> claimants_;
  std::optional<size_t> owner_;  // index into claimants_ (kept at 0)
};

}  // namespace kel::boxemu
