// links: kel_stagebox kel_common
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/wire/control_datagram.h"
#include "common/wire/stagebox_status.h"
#include "driver/stagebox/claim_state.h"
#include "driver/stagebox/echo_ring.h"
#include "driver/stagebox/stagebox_owner.h"

// Feeds arbitrary bytes through everything the stagebox receive path does with a datagram from
// the box: status parse, geometry, ownership, owner texts, control records and echo replies.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kel::driver;
  const StageboxStatus s = parse_stagebox_status(data, size);
  volatile size_t sink = stagebox_latency_mode(s);
  StageboxGeometry g;
  if (extract_stagebox_geometry(s, &g)) sink = sink + std::strlen(g.model) + std::strlen(g.card_name);
  StageboxOwner owner;
  if (stagebox_owner_from_status(s, &owner)) {
    ClaimState claims;
    const LocalClaimant self{0x0100000A, 6134, 0x1234};
    const OwnershipDecision d = decide_ownership(owner, self, claims.claim_window_holds(1));
    claims.store_ownership(d.state, 1);
    char text[kOwnerTextSize];
    char error[kLastErrorSize];
    format_owner_text(owner, text, sizeof text);
    sink = sink + format_owner_denied_text(text, error, sizeof error);
  }
  ControlDatagram record;
  if (parse_control(data, size, &record) == ControlParseStatus::Ok) sink = sink + record.low();
  EchoRing ring;
  ring.begin_request(0);
  sink = sink + ring.take_reply_datagram(data, size, 1);
  (void)sink;
  return 0;
}
