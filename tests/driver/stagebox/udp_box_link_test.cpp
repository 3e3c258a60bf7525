// The box link of a stagebox transport: addressing, route choice, the socket and its interface, the
// beacon, the texts and the callbacks, driven without threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/telemetry/telemetry_snapshot.h"
#include "driver/stagebox/udp_stagebox_transport.h"
#include "tests/driver/stagebox/transport_test_helpers.h"
#include "tests/driver/stagebox/transport_test_support.h"
#include "tests/support/alloc_counter.h"

namespace kel::driver::udp_box_link_test {
namespace {

using namespace test;

// The match on "auto" is exact and case-sensitive. "auto" and the empty string both give the
// default box with auto_address set, while "AUTO" is kept as a literal address that cannot be
// parsed, so the endpoint gets a zero address half.
TEST(UdpBoxLink, AutoOrEmptyAddressFallsBackToTheDefaultBoxAndFollowsBeacons) {
  ManualRig rig;
  for (const char* word : {"auto", ""}) {
    auto t = rig.make();
    DriverConfig config;
    config.stagebox_ip = word;
    t->link().load_box_from_config(config);
    const BoxAddressing a = t->link().box_addressing();
    EXPECT_EQ(a.box_address, "192.168.10.50") << word;
    EXPECT_TRUE(a.auto_address) << word;
    // An endpoint packs the IPv4 address into the bits from 32 up and the port into the low 16, so
    // this one comparison checks both.
    EXPECT_EQ(t->link().path().endpoint(), (uint64_t{ip(192, 168, 10, 50)} << 32) | 6138u) << word;
  }
  auto t = rig.make();
  DriverConfig config;
  config.stagebox_ip = "AUTO";
  t->link().load_box_from_config(config);
  EXPECT_EQ(t->link().box_addressing().box_address, "AUTO");
  EXPECT_FALSE(t->link().box_addressing().auto_address);
  EXPECT_EQ(t->link().path().endpoint() >> 32, 0u) << "not an address: no destination";
}

TEST(UdpBoxLink, EmptyConstructorAddressReadsTheConfigurationFile) {
  ManualRig rig;
  // The port 7000 is passed so that a port taken from the constructor would show up. With an empty
  // address the endpoint carries 6138 instead.
  UdpStageboxTransport t("", 7000, 6134, rig.collaborators());
  EXPECT_EQ(t.link().box_addressing().box_address, "192.168.10.50");
  EXPECT_EQ(t.link().path().endpoint() & 0xFFFF, 6138u) << "the box port stays 6138";
}

// The two settings follow different rules on reload. The first load fills the node because it is
// still empty; after set_node the second load's "box-c" is ignored, yet its empty interface name
// replaces "eth1".
TEST(UdpBoxLink, ConfiguredNodeOnlyFillsAnEmptyNodeWhileTheInterfaceAlwaysFollows) {
  ManualRig rig;
  auto t = rig.make();
  DriverConfig config;
  config.stagebox_ip = "10.0.0.9";
  config.stagebox_node = "box-a";
  config.stagebox_interface = "eth1";
  t->link().load_box_from_config(config);
  EXPECT_EQ(t->link().box_addressing().node, "box-a");
  t->set_node("box-b");
  config.stagebox_node = "box-c";
  config.stagebox_interface = "";
  t->link().load_box_from_config(config);
  EXPECT_EQ(t->link().box_addressing().node, "box-b");
  EXPECT_EQ(t->link().box_addressing().interface_name, "");
}

TEST(UdpBoxLink, SourceRouteAndHostAddressFollowTheBoxSubnet) {
  ManualRig rig = lan_rig();
  // The probed address lies outside the subnet of interface 3, so the checks below can tell
  // whether local_address came from the interface table or from the probe.
  rig.sockets->probed_address = ip(172, 16, 0, 5);
  auto t = rig.make("10.0.0.9");
  EXPECT_EQ(t->link().path().local_address, 0u) << "a stopped transport queries no routes";
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_EQ(t->link().path().route, (SourceRoute{kTransportHost, 3}));
  EXPECT_EQ(t->link().path().local_address, kTransportHost);
  t->link().set_box_address("192.168.10.50");  // on no local subnet: the routing table chooses
  EXPECT_EQ(t->link().path().route, SourceRoute{});
  EXPECT_EQ(t->link().path().local_address, ip(172, 16, 0, 5)) << "the probe names the host's address";
}

// The transmit thread claims a box as soon as its endpoint is published, and the status that
// answers is judged by this host's address toward the box: that address must be known first.
TEST(UdpBoxLink, TheHostsAddressTowardANewBoxIsKnownBeforeTheBoxCanBeClaimed) {
  ManualRig rig = lan_rig();
  // The second interface puts the new box on a local subnet too, so moving the box changes both
  // the route and the host address.
  rig.sockets->interfaces.push_back({ip(10, 77, 0, 1), ip(255, 255, 255, 0), 4});
  auto t = rig.make("10.0.0.9");
  ASSERT_TRUE(t->start(48000, 256));
  uint32_t endpoint_seen_while_routing = 0;
  // The hook runs inside up_interfaces, in the middle of set_box_address, and so records which
  // endpoint other threads could read while the new route was still being chosen.
  rig.sockets->on_route_query = [&] { endpoint_seen_while_routing = uint32_t(t->link().path().endpoint() >> 32); };
  t->link().set_box_address("10.77.0.2");
  EXPECT_EQ(endpoint_seen_while_routing, ip(10, 0, 0, 9)) << "the new box was published before its route";
  EXPECT_EQ(uint32_t(t->link().path().endpoint() >> 32), ip(10, 77, 0, 2));
  EXPECT_EQ(t->link().path().local_address, ip(10, 77, 0, 1));
  // The hook refers to locals that are destroyed before rig, and the socket layer outlives them.
  // Clearing it keeps a query during teardown from touching them.
  rig.sockets->on_route_query = nullptr;
}

TEST(UdpBoxLink, WithoutABeaconPortNoAnnouncementGoesOut) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  t->link().set_beacon_port(0);
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_TRUE(t->link().beacon_peers().empty());
  // The capture is installed after start, so it holds only what the single sender turn below
  // sends: the claim record of type 8.
  SendCapture capture;
  t->set_claim(true);
  t->sender().turn();
  const auto sent = capture.take();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(is_control(sent[0], 8));
}

TEST(UdpBoxLink, BeaconThatCannotStartLeavesItsMessageButStartSucceeds) {
  ManualRig rig = lan_rig();
  rig.beacon_socket->fail_open();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_EQ(t->last_error(),
               "маячок DirectHost не поднялся (порт 6163) — стейджбокс найдёт это устройство только по --target");
}

TEST(UdpBoxLink, LastErrorIsACopyThatLaterTextsLeaveAlone) {
  ManualRig rig = lan_rig();
  auto t = rig.make();
  ASSERT_TRUE(t->start(48000, 256));
  // Owner 0 stands for a box without an owner. The order matters: the receiver turn takes the
  // status out of the inbox, and the notices that follow from it are delivered afterwards.
  const auto owner_changes_to = [&](uint32_t owner) {
    rig.sockets->deliver(status_bytes(owner != 0 ? owned_by(owner, 6134, 2, 4242) : owned_by(0, 0, 0, 0)), kTransportBox);
    t->receiver().turn(false);
    t->link().deliver_return_notices();
  };
  owner_changes_to(ip(10, 0, 0, 77));
  // The value is kept exactly as last_error returned it, next to a std::string copy. If it pointed
  // into a text buffer that is reused, the owner changes below would alter it and the two would
  // differ.
  const auto held = t->last_error();
  const std::string first = held;
  ASSERT_NE(first.find("10.0.0.77"), std::string::npos);
  for (uint32_t owner : {0u, ip(10, 0, 0, 78), 0u, ip(10, 0, 0, 79), 0u}) owner_changes_to(owner);
  EXPECT_EQ(std::string(held), first);
  EXPECT_EQ(t->last_error(), "");
}

TEST(UdpBoxLink, BusyPortIsRetriedOnScheduleWithoutBlocking) {
  ManualRig rig = lan_rig();
  rig.sockets->busy_opens_left = 100;
  auto t = rig.make();
  // Each round makes one real attempt and one that comes too early. The count of opens shows that
  // the early one never reaches the socket layer; only moving the clock by the pause for that
  // attempt makes the next one due.
  for (uint32_t attempt = 1; attempt < 12; ++attempt) {
    ASSERT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater) << attempt;
    EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater) << "not due yet: no attempt";
    EXPECT_EQ(rig.sockets->opens, int(attempt));
    rig.clock->advance_ms(BindRetrySchedule::pause_ms(attempt));
  }
  EXPECT_NE(std::string(t->last_error()).find("bind(*:6134) failed"), std::string::npos);
  // Eleven busy attempts ask for a retry; the twelfth ends the schedule with kFailed, and its text
  // gains the hint about finding the holder of the port.
  ASSERT_EQ(t->try_start(48000, 256), StartAttempt::kFailed);
  EXPECT_EQ(rig.sockets->opens, 12);
  const std::string error = t->last_error();
  EXPECT_NE(error.find("порт занят на этом хосте"), std::string::npos);
  const std::string hint = " Кто держит порт: lsof -nP -iUDP:6134";
  EXPECT_EQ(error.substr(error.size() - hint.size()), hint);

  // A failed schedule starts over. The next try opens at once, without the clock moving, and uses
  // up the single busy reply; otherwise the try 50 ms later would meet it and could not start.
  rig.sockets->busy_opens_left = 1;
  EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kRetryLater);
  rig.clock->advance_ms(50);
  EXPECT_EQ(t->try_start(48000, 256), StartAttempt::kStarted);
  EXPECT_TRUE(t->is_running());
  EXPECT_EQ(t->last_error(), "");
}

TEST(UdpBoxLink, BlockingStartRetriesABusyPort) {
  ManualRig rig = lan_rig();
  rig.sockets->busy_opens_left = 2;
  auto t = rig.make();
  EXPECT_TRUE(t->start(48000, 256));
  // Two busy replies and one success make three opens. Nothing in the test moves the fake clock,
  // so the waiting inside start must not depend on it.
  EXPECT_EQ(rig.sockets->opens, 3);
}

TEST(UdpBoxLink, SocketFailureIsReported) {
  ManualRig rig = lan_rig();
  rig.sockets->fail_socket = true;
  auto t = rig.make();
  EXPECT_FALSE(t->start(48000, 256));
  EXPECT_EQ(t->last_error(), "socket() failed");
  EXPECT_EQ(rig.sockets->opens, 1) << "only a busy port is retried";
}

TEST(UdpBoxLink, InterfaceBindingTiesTheSocketAndPinsTheRoute) {
  ManualRig rig;
  // Both subnets, a /24 on interface 3 and a /16 on interface 4, contain the box. Without a pin
  // the route takes interface 3, so a route through 4 can only come from the binding.
  rig.sockets->interfaces = {{kTransportHost, ip(255, 255, 255, 0), 3}, {ip(10, 0, 0, 3), ip(255, 255, 0, 0), 4}};
  auto t = rig.make();
  uint32_t told = 0;
  t->link().set_interface_bound([&](uint32_t i) { told = i; });
  EXPECT_TRUE(t->link().apply_interface_binding(4));
  EXPECT_EQ(told, 4u);
  EXPECT_EQ(t->link().path().route, (SourceRoute{ip(10, 0, 0, 3), 4}));
  // The result tells whether the binding changed: repeating the same index returns false.
  EXPECT_FALSE(t->link().apply_interface_binding(4));
  ASSERT_TRUE(t->start(48000, 256));
  ASSERT_EQ(rig.sockets->bound_interfaces.size(), 1u);
  EXPECT_EQ(rig.sockets->bound_interfaces[0], 4u) << "a new socket is tied at start";
  EXPECT_EQ(t->link().path().route, (SourceRoute{ip(10, 0, 0, 3), 4})) << "the pinned interface holds at start";
  // Index 0 removes the pin, and the route goes back to the one chosen by subnet.
  EXPECT_TRUE(t->link().apply_interface_binding(0));
  EXPECT_EQ(t->link().path().route, (SourceRoute{kTransportHost, 3}));
}

TEST(UdpBoxLink, BoxLinkStampsSteadyTimeAndForwardsCallbacks) {
  test::ManualRig rig = lan_rig();
  auto t = rig.make();
  IStageboxBoxLink& link = *t;
  // The callback captures nothing, so it can only reach a variable with static storage. The text
  // is cleared because it would survive into a repeated run of the test.
  static std::string owner_seen;
  owner_seen.clear();
  StageboxLinkCallbacks callbacks;
  callbacks.return_changed = [](ReturnState, const char* owner) { owner_seen = owner; };
  link.set_callbacks(std::move(callbacks));
  link.adopt_box_address("10.0.0.9");
  EXPECT_EQ(link.box_settings().box_address, "10.0.0.9");
  EXPECT_FALSE(link.beacon_peers(nullptr)) << "no beacon before start";
  ASSERT_TRUE(t->start(48000, 256));
  EXPECT_TRUE(link.beacon_peers(nullptr));
  EXPECT_EQ(link.bound_port(), 6134);

  link.use_steady_transmit_clock();
  SendCapture capture;
  auto block = frames_of(32, 14);
  t->write_frames(block.data(), 32, 14);
  t->sender().turn();
  const auto audio = only_audio(capture.take());
  ASSERT_FALSE(audio.empty());
  AudioDatagram a;
  ASSERT_EQ(parse_audio_datagram(audio[0].bytes.data(), audio[0].bytes.size(), &a), AudioParseStatus::Ok);
  // The fake clock stands still between the write and this check, so the stamp can be compared
  // exactly.
  EXPECT_EQ(a.header.timestamp_ns, uint64_t(rig.clock->steady_ns()));
  EXPECT_EQ(a.header.flags, FLAG_FRAME_MAJOR | FLAG_MEDIA_TIME);

  rig.sockets->deliver(status_bytes(owned_by(ip(10, 0, 0, 5), 6134, 1, 0)), kTransportBox);
  t->receiver().turn(false);
  t->link().deliver_return_notices();
  EXPECT_EQ(owner_seen, "10.0.0.5:6134 uid=0");
}

TEST(UdpBoxLinkConcurrent, APathNeverPairsABoxAddressWithTheRouteChosenForAnother) {
  auto sockets = std::make_shared<test::FakeSocketLayer>();
  sockets->interfaces = {{ip(10, 0, 0, 2), ip(255, 255, 255, 0), 3}, {ip(192, 168, 7, 2), ip(255, 255, 255, 0), 4}};
  ClaimKeeper claims;
  // The link is built as running because a stopped one queries no routes, and then there would be
  // no pairs to check.
  std::atomic<uint8_t> running{1};
  UdpBoxLink link(sockets, BeaconCollaborators{}, 6134, claims, running);
  const uint32_t first = ip(10, 0, 0, 9);
  const uint32_t second = ip(192, 168, 7, 9);
  // The control side moves the box between two subnets until the reader has seen each address
  // often enough.
  std::atomic<bool> stop{false};
  std::thread control([&] {
    for (int i = 0; !stop.load(); ++i) link.set_box_address(i % 2 == 0 ? "10.0.0.9" : "192.168.7.9");
  });
  constexpr uint64_t kEach = 200;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint64_t torn = 0;
  uint64_t seen_first = 0;
  uint64_t seen_second = 0;
  // The loop ends on what was seen, not on a number of rounds, so both addresses are really
  // observed. The deadline keeps a starved reader from hanging the test; the counts checked at the
  // end then fail.
  while ((seen_first < kEach || seen_second < kEach) && std::chrono::steady_clock::now() < deadline) {
    BoxPath p;
    // A try may yield no path, in which case p must not be judged.
    if (!link.try_path(&p)) continue;
    if (p.address == first) {
      ++seen_first;
      // A path is torn when its address belongs to one box and its interface or host address to
      // the other, for example the first box with interface 4.
      if (p.route.ifindex != 3 || p.local_address != ip(10, 0, 0, 2)) ++torn;
    } else if (p.address == second) {
      ++seen_second;
      if (p.route.ifindex != 4 || p.local_address != ip(192, 168, 7, 2)) ++torn;
    }
  }
  stop.store(true);
  // The thread uses link and stop by reference, so it has to be joined before they go out of
  // scope.
  control.join();
  EXPECT_EQ(torn, 0u);
  EXPECT_GE(seen_first, kEach);
  EXPECT_GE(seen_second, kEach);
}

}  // namespace
}  // namespace kel::driver::udp_box_link_test
