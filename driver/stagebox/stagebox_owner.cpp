/*
 * Reads the owner block out of a box status, decides from it whether this host owns the box's
 * outputs, and formats the owner for messages. A block is extracted only from a status that passes
 * its checks, and the two formatters share one rule for the returned length.
 */
#include "driver/stagebox/stagebox_owner.h"

#include <cstdio>
#include <cstring>

namespace kel::driver {
namespace {

// snprintf returns the length it wanted: 45 with a capacity of 40 gives 39, the characters stored
// before the NUL. A negative result gives 0.
size_t finish(int written, size_t capacity) {
  if (written < 0 || capacity == 0) return 0;
  return size_t(written) < capacity ? size_t(written) : capacity - 1;
}

}  // namespace

bool stagebox_owner_from_status(const StageboxStatus& status, StageboxOwner* out) {
  if (!status.valid() || !status.group_valid(StatusGroup::V14)) return false;
  StageboxOwner o;
  std::memcpy(&o.address, status.record.owner_address, 4);
  o.port = status.record.owner_port;
  o.state = status.record.owner_state;
  o.uid = status.record.owner_uid;
  *out = o;
  return true;
}

OwnershipDecision decide_ownership(const StageboxOwner& owner, const LocalClaimant& self,
                                   bool claim_window_holds) {
  OwnershipDecision d;
  if (owner.state == kOwnerNone) return d;
  const bool names_this_host =
      self.address != 0 && owner.address == self.address && owner.port == self.bound_port;
  if (owner.state == kOwnerByPortAndHost) {
    // A zero host_uid never matches, so two unset identities are not taken for the same host.
    const bool same_identity = self.host_uid != 0 && owner.uid == self.host_uid;
    d.state = names_this_host && same_identity ? ReturnState::Owner : ReturnState::Denied;
  } else if (owner.state == kOwnerByPort) {
    d.state = names_this_host ? ReturnState::Owner : ReturnState::Denied;
    d.claim_refresh = names_this_host && claim_window_holds;
  } else {
    // An owner state this code does not know counts as owned by someone else.
    d.state = ReturnState::Denied;
  }
  return d;
}

size_t format_owner_text(const StageboxOwner& owner, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  uint8_t a[4];
  // Network order puts the first octet at the lowest address, so a[0] to a[3] print in dotted
  // order on any host.
  std::memcpy(a, &owner.address, 4);
  const int n = std::snprintf(out, capacity, "%u.%u.%u.%u:%u uid=%u", unsigned(a[0]),
                              unsigned(a[1]), unsigned(a[2]), unsigned(a[3]), unsigned(owner.port),
                              unsigned(owner.uid));
  return finish(n, capacity);
}

size_t format_owner_denied_text(const char* owner_text, char* out, size_t capacity) {
  if (out == nullptr || capacity == 0) return 0;
  const int n = std::snprintf(out, capacity,
                              "выходы стейджбокса заняты: хозяин %s — устройство работает только "
                              "входом; «Забрать» в Driver Panel или остановите хозяина",
                              owner_text != nullptr ? owner_text : "");
  return finish(n, capacity);
}

}  // namespace kel::driver
