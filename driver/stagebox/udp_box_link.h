#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/concurrency/seqlock.h"
#include "common/config/driver_config.h"
#include "common/discovery/beacon_datagram.h"
#include "common/discovery/discovery_beacon.h"
#include "common/wire/control_datagram.h"
#include "driver/stagebox/box_path.h"
#include "driver/stagebox/claim_keeper.h"
#include "driver/stagebox/i_stagebox_socket_layer.h"
#include "driver/stagebox/stagebox_box_settings.h"
#include "driver/stagebox/stagebox_link_callbacks.h"
#include "driver/stagebox/stagebox_owner.h"
#include "driver/stagebox/udp_send_seam.h"
#include "platform/worker_wake.h"

namespace kel::driver {

// The box addressing as configured and learned, copied out in one piece.
struct BoxAddressing {
  std::string box_address;
  uint16_t box_port = 0;
  bool auto_address = false;
  std::string node;
  std::string interface_name;
};

using InterfaceBoundFn = std::function<void(uint32_t interface_index)>;
using ReturnChangedFn = std::function<void(ReturnState state, const std::string& owner_text)>;

// A stagebox transport's link to its box, on the control side: the box's address as configured and
// learned, the data socket and its interface binding, the source route toward the box, the DirectHost
// beacon and its announcement, the texts (last error, owner), the notifier thread that turns
// return-state changes into texts and the device callback, and the callbacks. The box's address,
// port, source route and this host's address toward it are published as one BoxPath, which the
// real-time threads copy once per turn.
class UdpBoxLink {
 public:
  static constexpr const char* kDefaultBoxAddress = "192.168.10.50";
  static constexpr uint16_t kDefaultBoxPort = 6138;
  static constexpr uint8_t kDirectHostKind = 5;
  static constexpr uint32_t kSendAttempts = 3;
  static constexpr uint32_t kControlRetryPauseUs = 50;
  // The notifier is woken for every notice and at stop; the time-out only bounds its sleep.
  static constexpr int64_t kNotifyIdleWaitNs = 1'000'000'000;

  // A link sending from local_port; running tells whether the transport runs (routes are chosen
  // only then) and claims is told when the box's address changes.
  UdpBoxLink(std::shared_ptr<IStageboxSocketLayer> sockets, BeaconCollaborators beacon, uint16_t local_port,
             ClaimKeeper& claims, const std::atomic<uint8_t>& running);
  // Ends the notifier thread.
  ~UdpBoxLink();
  UdpBoxLink(const UdpBoxLink&) = delete;
  UdpBoxLink& operator=(const UdpBoxLink&) = delete;

  // The process-wide default DirectHost beacon port (6163; 0 = no beacon).
  static uint16_t& default_beacon_port_cell();
  // The 32-bit FNV-1a hash of a DirectHost name; 0 becomes 1.
  static uint32_t host_uid_for(const std::string& name);
  // Sends one datagram (through the test hook when one is installed): from source_address with a
  // plain send as fallback when the system refuses that source, else plainly; never blocks. False
  // for an empty datagram, socket -1 or a send that did not hand over every byte.
  static bool send_datagram(int socket, const void* data, size_t length, const udpseam::Destination& destination,
                            uint32_t source_address, uint32_t interface_index);

  // ---- Addressing (each under the configuration lock; the path is published afterwards) ----
  void set_box_endpoint(const std::string& address, uint16_t port);
  // Takes the box address, interface and node from a configuration already read.
  void load_box_from_config(const DriverConfig& config);
  // Makes address the box address; the route is chosen again only when the address changed.
  void set_box_address(const std::string& address);
  // The interface for box traffic (empty = any); the source route is chosen again.
  void set_interface_name(const std::string& name);
  void set_node(const std::string& node);
  BoxAddressing box_addressing() const;
  StageboxBoxSettings box_settings() const;
  // The box's text address, as the telemetry page shows it.
  std::string box_address() const;
  // Any thread: the path as last published.
  BoxPath path() const { return path_.load(); }
  // Real-time threads: the path into *out unless a writer stays inside; false then, *out untouched.
  bool try_path(BoxPath* out) const { return path_.try_load(out, 8); }
  // Receive thread: the box moved its data port; false when a control writer was inside (the
  // box's next status tries again).
  bool move_port(uint16_t port);
  // Chooses the source route for the current address again (at start, with the socket open).
  void choose_route_now();
  // Ties the data socket to an interface (0 unties) and pins the source route to it; false when
  // nothing changed (same index, or the system refused). Calls the interface_bound callback.
  bool apply_interface_binding(uint32_t ifindex);

  // ---- Socket ----
  // Opens the data socket on the local port; -1 with *error filled on failure.
  int open_socket(uint16_t* bound_port, std::string* error);
  // Makes fd, bound to bound_port, the data socket and applies the interface binding to it.
  void install_socket(int fd, uint16_t bound_port);
  // Closes the data socket (the threads using it have ended).
  void close_socket();
  int socket() const { return socket_.load(std::memory_order_acquire); }
  uint16_t local_port() const { return local_port_; }
  uint16_t bound_port() const { return bound_port_.load(std::memory_order_relaxed); }

  // ---- Beacon ----
  // This transport's beacon port: -1 = the process-wide default, 0 = none.
  void set_beacon_port(int port) { beacon_port_.store(port, std::memory_order_relaxed); }
  // "direct-<host>-<bound port>".
  std::string direct_host_name() const;
  // Makes the announcement for bound_port and starts the beacon (none on port 0); a beacon that
  // cannot start leaves its text in last_error().
  void start_beacon(uint16_t bound_port);
  void stop_beacon();
  // The DirectHost beacon's full peer table (empty without a beacon); false without a beacon.
  std::vector<BeaconPeer> beacon_peers() const;
  bool beacon_peers(std::vector<BeaconPeer>* out) const;

  // ---- Sends ----
  // Sends a datagram to the box's data port along path from socket fd; false when either is
  // missing or the send failed.
  static bool send_along(const BoxPath& path, int fd, const void* data, size_t length);
  // Control threads: a control record to the box's data port, up to three attempts 50 us apart;
  // nothing without a socket or destination.
  void send_control(const ControlDatagram& record);
  // Control threads: the DirectHost announcement to the box; nothing without a socket,
  // destination or announcement.
  void send_direct_beacon();
  // Transmit thread: the announcement along path; true when sent or when there is nothing to
  // send. The announcement changes only while the transmit thread is stopped.
  bool send_announce_along(const BoxPath& path, int fd) const;

  // ---- Texts, notifier and callbacks ----
  std::string last_error() const;
  void set_last_error(const std::string& text);
  // The box's reported owner, "a.b.c.d:port uid=N" (empty before the first change).
  std::string owner_text() const;
  // Writes the texts of waiting return-state changes and calls return_changed for each.
  void deliver_return_notices();
  // Starts the notifier thread (not for a transport whose owner drives the notices).
  void start_notifier();
  // Ends the notifier thread after the notices waiting now; nothing when none runs.
  void stop_notifier();
  // Receive thread: a return-state change waits.
  void wake_notifier() { notify_wake_.wake(); }
  void set_callbacks(StageboxLinkCallbacks callbacks);
  // Callbacks, each installed under the lock that guards it.
  void set_interface_bound(InterfaceBoundFn fn);
  void set_return_changed(ReturnChangedFn fn);

 private:
  void resolve_destination_locked(bool force);
  SourceRoute choose_route(uint32_t address, uint16_t port, uint32_t pinned, const std::string& interface_name,
                           uint32_t* local_address);
  void set_last_error_locked(const char* text);
  void notify_loop();

  std::shared_ptr<IStageboxSocketLayer> sockets_;
  BeaconCollaborators beacon_collaborators_;
  ClaimKeeper& claims_;
  const std::atomic<uint8_t>& running_;

  // The strings under config_lock_; the path is written under it too, and by the receive thread
  // when the box moves its port.
  mutable std::mutex config_lock_;
  std::string box_address_{kDefaultBoxAddress};
  bool auto_address_ = false;
  std::string node_;
  std::string interface_name_;
  std::atomic<uint32_t> resolved_address_{0};
  kel::Seqlock<BoxPath> path_;

  // Socket; open, close and interface_bound_ under bind_lock_.
  mutable std::mutex bind_lock_;
  const uint16_t local_port_;
  std::atomic<uint16_t> bound_port_{0};
  std::atomic<int> socket_{-1};
  std::atomic<uint32_t> bound_interface_{0};
  std::atomic<uint32_t> beacon_interface_{0};
  InterfaceBoundFn interface_bound_;

  // beacon_ and the announcement under beacon_lock_ (the announcement changes only while the
  // transmit thread is stopped).
  mutable std::mutex beacon_lock_;
  std::unique_ptr<DiscoveryBeacon> beacon_;
  std::atomic<int> beacon_port_{-1};
  BeaconDatagram announce_{};
  uint16_t announce_port_ = 0;

  // Texts under text_lock_.
  mutable std::mutex text_lock_;
  char last_error_[kLastErrorSize] = {};
  std::string owner_text_;
  ReturnChangedFn return_changed_;

  std::thread notify_thread_;
  std::atomic<bool> notify_quit_{false};
  platform::WorkerWake notify_wake_;
};

}  // namespace kel::driver
