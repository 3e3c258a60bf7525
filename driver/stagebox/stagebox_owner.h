#pragma once
#include <cstddef>
#include <cstdint>

#include "common/wire/stagebox_status.h"
#include "driver/stagebox/return_state.h"

namespace kel::driver {

// Owner states a box reports.
inline constexpr uint8_t kOwnerNone = 0;
inline constexpr uint8_t kOwnerByPort = 1;         // port (and address) identify the owner
inline constexpr uint8_t kOwnerByPortAndHost = 2;  // port, address and host identity do

// Room for "255.255.255.255:65535 uid=4294967295" and its NUL.
inline constexpr size_t kOwnerTextSize = 40;
// Size of the transport's last-error text.
inline constexpr size_t kLastErrorSize = 512;

// The owner block of a box status (version 14 and later).
struct StageboxOwner {
  uint32_t address = 0;  // IPv4 in network byte order (as stored in in_addr.s_addr)
  uint16_t port = 0;
  uint8_t state = kOwnerNone;
  uint32_t uid = 0;
};

// This host as a box sees it: its IPv4 address toward the box, the transport's bound port and
// its host identity.
struct LocalClaimant {
  uint32_t address = 0;  // network byte order; 0 = not known
  uint16_t bound_port = 0;
  uint32_t host_uid = 0;
};

// What a status's owner block means for this host.
struct OwnershipDecision {
  ReturnState state = ReturnState::Unknown;
  bool claim_refresh = false;  // owner state 1 naming this host while a claim window holds
};

// The owner block of a status; false when the status or its version 14 group is not valid.
bool stagebox_owner_from_status(const StageboxStatus& status, StageboxOwner* out);

// Decides the return state from an owner block: owner only when the box names this host's
// address toward the box (never 0), its bound port and, for owner state 2, its host identity;
// state 0 gives unknown; anything else gives denied. claim_window_holds only sets claim_refresh.
OwnershipDecision decide_ownership(const StageboxOwner& owner, const LocalClaimant& self,
                                   bool claim_window_holds);

// Writes "a.b.c.d:port uid=N" (NUL-terminated, cut to capacity); returns its length.
size_t format_owner_text(const StageboxOwner& owner, char* out, size_t capacity);

// Writes the last-error text of a denied return naming owner_text (cut to capacity - 1 bytes);
// returns its length.
size_t format_owner_denied_text(const char* owner_text, char* out, size_t capacity);

}  // namespace kel::driver
