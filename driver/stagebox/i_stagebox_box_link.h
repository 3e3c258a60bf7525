#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/discovery/beacon_peer.h"
#include "driver/stagebox/stagebox_box_settings.h"
#include "driver/stagebox/stagebox_link_callbacks.h"

namespace kel::driver {

// What the device and the registry reach in a UDP transport beyond IStageboxTransport: the box's
// address and beacon, the socket's interface binding and the callbacks. A transport that is not
// one of these (a test fake, a future transport) simply does not implement it.
class IStageboxBoxLink {
 public:
  virtual ~IStageboxBoxLink() = default;

  // Installs the callbacks, each under the lock that guards it.
  virtual void set_callbacks(StageboxLinkCallbacks callbacks) = 0;
  // Makes node the box name the box choice follows (empty: any).
  virtual void set_node(const std::string& node) = 0;
  // Makes name the interface for box traffic (empty: any) and resolves the destination again, forced.
  virtual void set_interface_name(const std::string& name) = 0;
  // A copy of the addressing settings, taken under the transport's lock.
  virtual StageboxBoxSettings box_settings() const = 0;
  // Makes address the box address and resolves the destination again (not forced).
  virtual void adopt_box_address(const std::string& address) = 0;
  // Copies the full peer table of the transport's beacon into out; false when it has no beacon.
  virtual bool beacon_peers(std::vector<BeaconPeer>* out) const = 0;
  // Binds the data socket to an interface (0 removes the binding) and reports it through
  // interface_bound; false when nothing changed or the socket refused.
  virtual bool bind_to_interface(uint32_t interface_index) = 0;
  // True once per arrival of the first audio datagram after IO start, with its delay in ms and the
  // return state when the claim began.
  virtual bool take_first_audio(int32_t* first_audio_ms, ReturnState* state_at_claim) = 0;
  // The local port the data socket is bound to; 0 when it is closed.
  virtual uint16_t bound_port() const = 0;
  // Makes the transmit thread pace itself on the steady clock without a readiness test.
  virtual void use_steady_transmit_clock() = 0;
  // Starts recording the flight rings.
  virtual void enable_flight_recorders() = 0;
  // Starts without waiting for a busy local port: at most one bind attempt, when one is due; true
  // once running. Callers on the registry's and the audio server's paths use this, never a start
  // that sleeps between attempts.
  virtual bool start_without_waiting(uint32_t rate, uint32_t buffer_frames) = 0;
};

}  // namespace kel::driver
