// Discovery beacons on real sockets. Every case runs in a private network namespace
// (tests/netns-run); the two-host case adds a veth pair to a peer namespace with tests/netns-peer.
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/peer_namespace.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/discovery/discovery_beacon.h"
#include "common/discovery/udp_beacon_socket.h"
#include "common/net/interface_table.h"
#include "platform/net/udp_socket_options.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace kel {
namespace {

namespace pn = platform::net;
using Clock = std::chrono::steady_clock;

constexpr uint16_t kPort = kBeaconPort;

// Polls cond every 10 ms until it holds or the time is up; returns its last value.
using kel::test::wait_for;

std::optional<BeaconPeer> find_peer(const std::vector<BeaconPeer>& peers, const std::string& name) {
  for (const auto& p : peers) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

using kel::test::in_test_namespace;

// Collaborators that read the interfaces afresh on every question, so a beacon sees links that
// were made after this process first built its cached table.
BeaconCollaborators fresh_interfaces() {
  BeaconCollaborators c;
  c.interface_table = [](bool) { return std::make_shared<const net::InterfaceTable>(net::build_interface_table()); };
  return c;
}

TEST(DiscoveryBeaconNet, HearsAnAnnouncementOnLoopbackWithItsArrivalInterface) {
  DiscoveryBeacon beacon("listener", 2, 0, 0);
  ASSERT_TRUE(beacon.start(kPort)) << beacon.last_error();

  std::string error;
  const int fd = pn::open_udp_socket(error);
  ASSERT_GE(fd, 0) << error;
  auto d = encode_beacon_announce(4, 1, 2, 3, "box-on-lo");
  std::vector<uint8_t> bytes(d.begin(), d.end());
  bytes.resize(89, 0);
  bytes[78] = 18;  // ext_a
  bytes[80] = 14;  // ext_b
  bytes[88] = 0x2A;
  ASSERT_TRUE(pn::send_datagram(fd, bytes.data(), bytes.size(), kBeaconLoopback, kPort, 0, 0));
  pn::close_socket(fd);

  ASSERT_TRUE(wait_for([&] { return find_peer(beacon.live_peers(), "box-on-lo").has_value(); },
                       std::chrono::seconds(3)));
  const auto peer = *find_peer(beacon.live_peers(), "box-on-lo");
  EXPECT_EQ(peer.ip, "127.0.0.1");
  EXPECT_EQ(peer.ifindex, if_nametoindex("lo"));
  EXPECT_EQ(peer.kind, 4);
  EXPECT_EQ(peer.instance, 3u);
  EXPECT_EQ(peer.ext_a, 18);
  EXPECT_EQ(peer.ext_b, 14);
  EXPECT_EQ(peer.id_hex, "000000000000002a");
  // Its own announcements to 127.0.0.1 never make it a peer of itself.
  EXPECT_FALSE(find_peer(beacon.all_peers(), "listener"));
}

TEST(DiscoveryBeaconNet, StopReturnsWithinAboutOneReceiveTimeout) {
  DiscoveryBeacon beacon("stopper", 2, 0, 0);
  ASSERT_TRUE(beacon.start(kPort)) << beacon.last_error();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t0 = Clock::now();
  beacon.stop();
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(600));
  EXPECT_FALSE(beacon.is_running());
}

TEST(UdpBeaconSocketNet, AWaitWithoutATimeLimitEndsWithADatagramOrAWakeAndAWakeBeforeItEndsItAtOnce) {
  UdpBeaconSocket socket;
  std::string error;
  ASSERT_TRUE(socket.open(kPort, &error)) << error;
  ASSERT_TRUE(socket.set_receive_timeout(DiscoveryBeacon::kReceiveTimeoutUs));

  // A wake raised before the wait ends it at once, and only that one.
  socket.wake();
  EXPECT_FALSE(socket.wait_for_datagram(-1));
  EXPECT_FALSE(socket.wait_for_datagram(0));

  // A wake from another thread ends a wait that has no limit.
  auto woken = std::async(std::launch::async, [&] { return socket.wait_for_datagram(-1); });
  socket.wake();
  ASSERT_EQ(woken.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(woken.get());

  // A datagram ends it, and is then there to receive.
  auto heard = std::async(std::launch::async, [&] { return socket.wait_for_datagram(-1); });
  const int fd = pn::open_udp_socket(error);
  ASSERT_GE(fd, 0) << error;
  const uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE(pn::send_datagram(fd, bytes, sizeof bytes, kBeaconLoopback, kPort, 0, 0));
  pn::close_socket(fd);
  ASSERT_EQ(heard.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(heard.get());
  uint8_t buffer[16];
  pn::ReceivedDatagramInfo info;
  EXPECT_EQ(socket.receive(buffer, sizeof buffer, info), pn::ReceiveStatus::kDatagram);
  EXPECT_EQ(info.length, sizeof bytes);
  socket.close();
}

TEST(DiscoveryBeaconNet, TwoBeaconsShareThePortButNotWithASocketWithoutReuse) {
  DiscoveryBeacon first("first", 2, 0, 0);
  DiscoveryBeacon second("second", 0, 0, 0);
  second.passive = true;
  EXPECT_TRUE(first.start(kPort)) << first.last_error();
  EXPECT_TRUE(second.start(kPort)) << second.last_error();

  constexpr uint16_t kHeldPort = 6199;
  std::string error;
  const int holder = pn::open_udp_socket(error);
  ASSERT_GE(holder, 0) << error;
  ASSERT_TRUE(pn::bind_wildcard(holder, kHeldPort, error)) << error;
  DiscoveryBeacon blocked("blocked", 2, 0, 0);
  EXPECT_FALSE(blocked.start(kHeldPort));
  EXPECT_FALSE(blocked.is_running());
  EXPECT_NE(blocked.last_error().find("bind"), std::string::npos) << blocked.last_error();
  pn::close_socket(holder);
}

// The far end of the two-host case: runs only when the near end starts it inside the peer
// namespace, and keeps its beacon up until its standard input closes.
TEST(DiscoveryBeaconPeerSide, HearsAndMeasuresTheNearHost) {
  const char* mode = std::getenv("KEL_BEACON_PEER_MODE");
  if (mode == nullptr || std::string(mode) != "1") GTEST_SKIP() << "runs only as the far end of the two-host case";
  ASSERT_TRUE(in_test_namespace());

  DiscoveryBeacon beacon("peer-b", 4, 0, 6138);
  ASSERT_TRUE(beacon.start(kPort)) << beacon.last_error();
  const auto heard_near = [&] {
    const auto p = find_peer(beacon.all_peers(), "host-a");
    return p && p->rtt_ms >= 0.0;
  };
  // Stay up until the near end is done with us and we have heard it, or the time is up.
  const auto deadline = Clock::now() + std::chrono::seconds(12);
  bool closed = false;
  while (!(closed && heard_near()) && Clock::now() < deadline) {
    pollfd p{0, POLLIN, 0};
    if (!closed && ::poll(&p, 1, 20) > 0) {
      char c;
      closed = ::read(0, &c, 1) <= 0;
    } else if (closed) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_TRUE(closed) << "the near end never closed the pipe";
  const auto near = find_peer(beacon.all_peers(), "host-a");
  ASSERT_TRUE(near) << "never heard host-a";
  EXPECT_EQ(near->ip, "10.77.0.1");
  EXPECT_EQ(near->kind, 2);
  EXPECT_EQ(near->ifindex, if_nametoindex("kel1"));
  EXPECT_GE(near->rtt_ms, 0.0);
}

TEST(DiscoveryBeaconNet, BeaconsInTwoNamespacesHearEachOtherAndMeasureRoundTrips) {
  if (!in_test_namespace()) GTEST_SKIP() << "only inside tests/netns-run";
  test::PeerNamespace peer_ns;
  ASSERT_GT(peer_ns.holder(), 0);

  DiscoveryBeacon near("host-a", 2, 0, 0, fresh_interfaces());
  ASSERT_TRUE(near.start(kPort)) << near.last_error();

  test::FarEnd far(peer_ns, "KEL_BEACON_PEER_MODE", "DiscoveryBeaconPeerSide.HearsAndMeasuresTheNearHost");
  ASSERT_TRUE(far.started());

  const bool heard = wait_for(
      [&] {
        const auto p = find_peer(near.live_peers(), "peer-b");
        return p && p->rtt_ms >= 0.0;
      },
      std::chrono::seconds(6));
  const bool far_ok = far.finish(std::chrono::seconds(8));

  ASSERT_TRUE(heard) << "peer-b was not heard with a round-trip time";
  const auto peer = *find_peer(near.live_peers(), "peer-b");
  EXPECT_EQ(peer.ip, "10.77.0.2");
  EXPECT_EQ(peer.kind, 4);
  EXPECT_EQ(peer.b, 6138);
  EXPECT_EQ(peer.ifindex, if_nametoindex("kel0"));
  EXPECT_LT(peer.rtt_ms, 1000.0);
  EXPECT_TRUE(far_ok) << "the far end did not finish cleanly";
}

}  // namespace
}  // namespace kel
