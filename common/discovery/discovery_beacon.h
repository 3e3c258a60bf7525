#pragma once
// Finds the system's nodes on the LAN: announces this node once a second on UDP 6163, measures
// round-trip times with pings twice a second, and keeps a table of the peers it hears.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/beacon_datagram.h"
#include "common/discovery/beacon_peer.h"
#include "common/discovery/beacon_peer_table.h"
#include "common/discovery/beacon_ping_ledger.h"
#include "common/discovery/beacon_reply_limiter.h"
#include "common/discovery/i_beacon_socket.h"
#include "common/discovery/i_packet_allow_list.h"
#include "common/net/interface_table.h"
#include "common/net/interface_table_cache.h"

namespace kel {

// The interface table for a refresh flag (see kel::net::get_interface_table).
using InterfaceTableFn = std::function<std::shared_ptr<const net::InterfaceTable>(bool refresh)>;

// What a beacon works with; every empty member takes the system's own.
struct BeaconCollaborators {
  std::shared_ptr<IBeaconSocket> socket;  // null: a UDP socket
  net::SteadyClockFn clock;               // null: the monotonic clock (steady ns)
  InterfaceTableFn interface_table;       // null: the process-wide cached table
  bool manual = false;                    // no thread: the owner drives the loop with run_once()
  size_t max_peers = kMaxBeaconPeers;
};

class DiscoveryBeacon {
 public:
  static constexpr int64_t kAnnouncePeriodNs = 1'000'000'000;
  static constexpr int64_t kPingPeriodNs = 500'000'000;
  static constexpr uint32_t kReceiveTimeoutUs = 100'000;

  // A beacon that is not running; set instance, passive and registry before start().
  DiscoveryBeacon(std::string name, uint8_t kind, uint16_t a, uint16_t b, BeaconCollaborators collaborators = {});
  // Stops the beacon (see stop()).
  virtual ~DiscoveryBeacon();
  DiscoveryBeacon(const DiscoveryBeacon&) = delete;
  DiscoveryBeacon& operator=(const DiscoveryBeacon&) = delete;

  // Copies of the peers heard within the last 3 s, in name order.
  virtual std::vector<BeaconPeer> live_peers() const;
  // Copies of every peer kept, in name order.
  virtual std::vector<BeaconPeer> all_peers() const;

  // Opens the socket on port, joins the discovery group and starts the loop; false (socket closed,
  // reason in last_error()) when the socket cannot be opened, bound or given its receive time-out,
  // when the thread cannot start, or when the beacon already ran.
  bool start(uint16_t port);
  // Clears the run flag, wakes and joins the loop and closes the socket;
  // nothing when the beacon is not running. A stopped beacon is not started again.
  void stop();
  // True between a successful start() and stop().
  bool is_running() const { return running.load(std::memory_order_acquire); }
  // Ping replies left unsent because more than ten a second were asked for.
  uint64_t replies_dropped() const { return replies_.dropped(); }
  // Why the last start() failed; empty after a successful one.
  const std::string& last_error() const { return last_error_; }

  // The peer an announcement describes; no value for anything else.
  std::optional<BeaconPeer> parse_beacon(const uint8_t* bytes, size_t length) const;

  // One pass of the loop: announce and ping when due, then wait for one datagram and handle it.
  // The loop thread calls it; in manual mode the owner does, after start().
  void run_once();

  const std::string name;
  const uint8_t kind;
  const uint16_t a;
  const uint16_t b;
  uint32_t instance = 0;                     // announced; set before start()
  bool passive = false;                      // listen only; set before start()
  std::vector<uint8_t> announce_extension;   // bytes after the 77 of every announcement; set before start()
  const IPacketAllowList* registry = nullptr;  // optional sender allow-list; set before start()

 private:
  void loop();
  void join_discovery_group();
  int64_t now_ns() const;
  void announce();
  void ping(int64_t now);
  void handle_datagram(uint8_t* data, size_t length, uint32_t source, uint32_t ifindex);
  void handle_announce(const uint8_t* data, size_t length, uint32_t source, uint32_t ifindex);
  void handle_ping(uint8_t* data, size_t length, uint32_t source);
  bool accept_source(uint32_t source) const;

  std::shared_ptr<IBeaconSocket> socket_;
  net::SteadyClockFn clock_;
  InterfaceTableFn interface_table_;
  const bool manual_;
  const std::string wire_name_;  // the name as it goes on the wire (at most 63 bytes)

  std::atomic<bool> running{false};
  bool started_ = false;
  uint16_t port = 0;
  std::thread thread;
  BeaconPeerTable peers;
  std::string last_error_;

  // Loop state, touched only by the loop (and by start() before the loop begins).
  int64_t last_announce_ns_ = 0;
  int64_t last_ping_ns_ = 0;
  BeaconPingLedger pings_;
  BeaconReplyLimiter replies_;
  uint8_t receive_buffer_[kBeaconReceiveSize] = {};
};

}  // namespace kel
