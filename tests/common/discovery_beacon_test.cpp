/*
 * Drives a discovery beacon over a fake socket and a fake clock and checks what it sends, which
 * peers it records and how long it sleeps. In manual mode a test starts the beacon, moves the
 * clock, then calls run_once() itself or through Rig::feed(), and reads the outcome from
 * take_sent() and the peer table. Sent datagrams pile up until take_sent() empties them, so tests
 * that compare replies first run the beacon once and drain the announcement due at start. Some
 * tests turn manual mode off, let the beacon run its own loop and wait for results with a
 * deadline.
 */
#include "common/discovery/discovery_beacon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/fake_beacon_socket.h"
#include "tests/support/fake_clock.h"
#include "tests/support/wait_for.h"

namespace kel {
namespace {

using test::FakeBeaconSocket;
using test::SentDatagram;

constexpr uint16_t kPort = 6163;
// One millisecond in nanoseconds, the unit of the fake clock.
constexpr int64_t kMs = 1'000'000;

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return ipv4_from_octets(a, b, c, d); }

net::InterfaceEntry entry(const char* name, uint32_t address, uint32_t netmask) {
  net::InterfaceEntry e;
  e.name = name;
  e.address = address;
  e.netmask = netmask;
  return e;
}

// lo, two wired interfaces, one wireless by the system's list and one wireless by name.
std::shared_ptr<const net::InterfaceTable> office_table() {
  auto t = std::make_shared<net::InterfaceTable>();
  t->entries = {entry("lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0)),
                entry("eth0", ip(10, 77, 0, 1), ip(255, 255, 255, 0)),
                entry("en1", ip(192, 168, 5, 10), ip(255, 255, 255, 0)),
                entry("eth1", ip(10, 1, 0, 7), ip(255, 255, 0, 0)),
                entry("wlan0", ip(192, 168, 9, 1), ip(255, 255, 255, 0))};
  t->wireless = {"en1"};
  return t;
}

// Takes both lists by value and moves them in. Leaving out the second one gives a table where an
// interface can count as wireless by its name alone.
std::shared_ptr<const net::InterfaceTable> table_of(std::vector<net::InterfaceEntry> entries,
                                                    std::vector<std::string> wireless = {}) {
  auto t = std::make_shared<net::InterfaceTable>();
  t->entries = std::move(entries);
  t->wireless = std::move(wireless);
  return t;
}

// Returns a vector rather than the encoder's own type, so that a test can lengthen or alter the
// bytes before delivering them.
std::vector<uint8_t> announce(std::string_view name, uint8_t kind = 4, uint16_t a = 0, uint16_t b = 0,
                              uint32_t instance = 0) {
  const auto d = encode_beacon_announce(kind, a, b, instance, name);
  return {d.begin(), d.end()};
}

std::vector<uint8_t> datagram(const BeaconDatagram& d) { return {d.begin(), d.end()}; }

// Refuses exactly the addresses in the set and ignores the second argument. The beacon holds it by
// plain pointer, so a test declares it before the beacon that uses it.
class AllowList final : public IPacketAllowList {
 public:
  explicit AllowList(std::set<uint32_t> refused) : refused_(std::move(refused)) {}
  bool is_packet_allowed(uint32_t address, int) const override { return refused_.count(address) == 0; }

 private:
  std::set<uint32_t> refused_;
};

// A manual beacon on a fake socket, a fake clock and a fixed interface table.
class Rig {
 public:
  explicit Rig(std::shared_ptr<const net::InterfaceTable> table = office_table()) : table_(std::move(table)) {}

  std::unique_ptr<DiscoveryBeacon> make(std::string name = "studio-mac", uint8_t kind = 2, uint16_t a = 0,
                                        uint16_t b = 0, size_t max_peers = kMaxBeaconPeers, bool manual = true) {
    // The lambdas capture this, so the Rig must outlive the beacon. Tests get that by declaring
    // the Rig first, since locals are destroyed in reverse order. The socket is shared, so its
    // records stay readable after the beacon has stopped.
    BeaconCollaborators c;
    c.socket = socket;
    c.clock = [this] { return clock.now_ns(); };
    // The flag is ignored and the same table comes back on each call, so interfaces do not change
    // during a test.
    c.interface_table = [this](bool) { return table_; };
    c.manual = manual;
    c.max_peers = max_peers;
    return std::make_unique<DiscoveryBeacon>(std::move(name), kind, a, b, std::move(c));
  }

  // Delivers one datagram and lets the beacon handle it (plus whatever falls due).
  void feed(DiscoveryBeacon& beacon, std::vector<uint8_t> bytes, uint32_t source, uint32_t ifindex = 0) {
    // The datagram has to be queued before run_once(), which does not wait for one in manual mode.
    // The same pass may also send an announcement or a ping that has come due, so a test that
    // counts replies must drain or filter those.
    socket->deliver(std::move(bytes), source, ifindex);
    beacon.run_once();
  }

  // Starts at 100 seconds instead of zero, so a real ping timestamp is never 0 and tests can use 0
  // for "no ping found".
  test::FakeClock clock{100'000 * kMs};
  std::shared_ptr<FakeBeaconSocket> socket = std::make_shared<FakeBeaconSocket>();

 private:
  std::shared_ptr<const net::InterfaceTable> table_;
};

// The part of a sent datagram that identifies its route. An empty via means that no interface was
// chosen for the send.
struct Destination {
  uint32_t address;
  std::string via;
  bool operator==(const Destination&) const = default;
};

// Keeps the sending order, so comparing two lists also checks the order of the routes.
std::vector<Destination> destinations(const std::vector<SentDatagram>& sent) {
  std::vector<Destination> out;
  for (const auto& s : sent) out.push_back({s.address, s.via_name});
  return out;
}

// Returns a copy, so the result stays valid after the list passed in is gone, as when a test
// passes all_peers() directly.
std::optional<BeaconPeer> find_peer(const std::vector<BeaconPeer>& peers, const std::string& name) {
  for (const auto& p : peers) {
    if (p.name == name) return p;
  }
  return std::nullopt;
}

TEST(DiscoveryBeacon, FirstAnnouncementLeavesAtOnceOnEveryRoute) {
  Rig rig;
  auto beacon = rig.make("studio-mac", 2, 0, 0);
  beacon->instance = 0x10000042;
  ASSERT_TRUE(beacon->start(kPort));
  EXPECT_EQ(rig.socket->port(), kPort);
  EXPECT_EQ(rig.socket->timeout_us(), 100'000u);
  // The group is joined on the two wired addresses; loopback, en1 and wlan0 are left out.
  EXPECT_EQ(rig.socket->joins(), (std::vector<uint32_t>{ip(10, 77, 0, 1), ip(10, 1, 0, 7)}));

  beacon->run_once();
  const auto sent = rig.socket->take_sent();
  const std::vector<Destination> expected = {
      {ip(255, 255, 255, 255), ""},  {ip(239, 255, 61, 63), "eth0"}, {ip(10, 77, 0, 255), "eth0"},
      {ip(239, 255, 61, 63), "eth1"}, {ip(10, 1, 255, 255), "eth1"}, {ip(127, 0, 0, 1), ""},
  };
  EXPECT_EQ(destinations(sent), expected);
  const auto bytes = announce("studio-mac", 2, 0, 0, 0x10000042);
  for (const auto& s : sent) {
    EXPECT_EQ(s.bytes, bytes);
    EXPECT_EQ(s.port, kPort);
  }
  // Index 1 is the group send through eth0 and index 4 the subnet broadcast through eth1, so both
  // kinds of interface send are checked for their source address.
  EXPECT_EQ(sent[1].via_address, ip(10, 77, 0, 1));
  EXPECT_EQ(sent[4].via_address, ip(10, 1, 0, 7));
}

TEST(DiscoveryBeacon, AnnouncementCarriesTheExtensionBytesOnEveryRoute) {
  Rig rig;
  auto beacon = rig.make("sb-a", 4, 6138, 0);
  // Two big-endian 16-bit numbers, 18 and 14, followed by eight id bytes that are read back as 16
  // lowercase hex digits. These 12 bytes follow the first 77, which gives the 89 checked below.
  beacon->announce_extension = {0, 18, 0, 14, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0xFF};
  ASSERT_TRUE(beacon->start(kPort));
  beacon->run_once();
  const auto sent = rig.socket->take_sent();
  ASSERT_FALSE(sent.empty());
  for (const auto& s : sent) {
    ASSERT_EQ(s.bytes.size(), 89u);
    const auto peer = parse_beacon_announce(s.bytes.data(), s.bytes.size());
    ASSERT_TRUE(peer.has_value());
    EXPECT_EQ(peer->ext_a, 18);
    EXPECT_EQ(peer->ext_b, 14);
    EXPECT_EQ(peer->id_hex, "00112233445566ff");
  }
}

TEST(DiscoveryBeacon, AnnouncesEverySecondAndPingsEveryHalfSecond) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  struct Step {
    int64_t advance_ms;
    // Counts are datagrams, not rounds: one announcement goes to six destinations and one ping to
    // two. The steps land at 0, 400, 499, 500, 999, 1000, 1600 and 2000 ms. The ping due at 1500
    // goes out late at 1600, and the next is then counted from 1600, so 2000 brings an
    // announcement but no ping.
    size_t announcements;
    size_t pings;
  } steps[] = {{0, 6, 0}, {400, 0, 0}, {99, 0, 0}, {1, 0, 2}, {499, 0, 0}, {1, 6, 2}, {600, 0, 2}, {400, 6, 0}};
  int64_t elapsed = 0;
  for (const auto& s : steps) {
    rig.clock.advance_ns(uint64_t(s.advance_ms * kMs));
    elapsed += s.advance_ms;
    beacon->run_once();
    size_t announcements = 0, pings = 0;
    for (const auto& d : rig.socket->take_sent()) {
      const auto kind = classify_beacon_datagram(d.bytes.data(), d.bytes.size());
      if (kind == BeaconDatagramKind::kAnnounce) ++announcements;
      if (kind == BeaconDatagramKind::kPing) {
        ++pings;
        const auto ping = parse_beacon_ping(d.bytes.data(), d.bytes.size());
        EXPECT_EQ(ping->type, kBeaconPingType);
        // The ping carries the clock in microseconds, not nanoseconds. A reply echoes this number,
        // and the round trip is worked out from it.
        EXPECT_EQ(ping->sent_us, int64_t(rig.clock.now_ns() / 1000));
        EXPECT_EQ(ping->name, "studio-mac");
        EXPECT_TRUE(d.address == kBeaconBroadcast || d.address == kBeaconGroup);
        // Pings go out without a chosen interface, unlike announcements, which are repeated for
        // each wired one.
        EXPECT_TRUE(d.via_name.empty());
      }
    }
    EXPECT_EQ(announcements, s.announcements) << "at " << elapsed << " ms";
    EXPECT_EQ(pings, s.pings) << "at " << elapsed << " ms";
  }
}

TEST(DiscoveryBeacon, WithoutWiredInterfacesAnnouncesToBroadcastAndLoopbackAndJoinsAnyInterface) {
  struct Case {
    const char* what;
    std::shared_ptr<const net::InterfaceTable> table;
  } cases[] = {
      {"empty table", table_of({})},
      {"loopback only", table_of({entry("lo", ip(127, 0, 0, 1), ip(255, 0, 0, 0))})},
      {"wireless only", table_of({entry("en0", ip(192, 168, 1, 2), ip(255, 255, 255, 0)),
                                  entry("wifi0", ip(192, 168, 2, 2), ip(255, 255, 255, 0))},
                                 {"en0"})},
  };
  for (const auto& c : cases) {
    Rig rig(c.table);
    auto beacon = rig.make();
    ASSERT_TRUE(beacon->start(kPort)) << c.what;
    // The braces make a list with one element, the address 0, which stands for any interface. An
    // empty list would mean that no join was tried.
    EXPECT_EQ(rig.socket->joins(), std::vector<uint32_t>{0}) << c.what;
    beacon->run_once();
    const std::vector<Destination> expected = {{kBeaconBroadcast, ""}, {kBeaconLoopback, ""}};
    EXPECT_EQ(destinations(rig.socket->take_sent()), expected) << c.what;
  }
}

TEST(DiscoveryBeacon, GroupIsJoinedOnAnyInterfaceWhenNoWiredJoinSucceeds) {
  Rig rig;
  rig.socket->refuse_join(ip(10, 77, 0, 1));
  rig.socket->refuse_join(ip(10, 1, 0, 7));
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  // The fake records refused attempts too, so the list shows that both wired joins were tried
  // before the fallback to address 0.
  EXPECT_EQ(rig.socket->joins(), (std::vector<uint32_t>{ip(10, 77, 0, 1), ip(10, 1, 0, 7), 0}));
}

TEST(DiscoveryBeacon, StartFailsWhenTheSocketCannotBeBound) {
  Rig rig;
  rig.socket->fail_open();
  auto beacon = rig.make();
  EXPECT_FALSE(beacon->start(kPort));
  EXPECT_FALSE(beacon->is_running());
  // The error text has to name the step that failed, and the peer list must still be readable
  // after a failed start.
  EXPECT_NE(beacon->last_error().find("bind"), std::string::npos);
  EXPECT_TRUE(beacon->live_peers().empty());
}

TEST(DiscoveryBeacon, StartFailsWhenTheReceiveCouldBlockForEver) {
  Rig rig;
  rig.socket->refuse_timeout();
  // With manual off, a successful start would run the beacon's own loop, which depends on a
  // receive that returns in time. Start must therefore give up and also close the socket it had
  // already opened.
  auto beacon = rig.make("studio-mac", 2, 0, 0, kMaxBeaconPeers, /*manual=*/false);
  EXPECT_FALSE(beacon->start(kPort));
  EXPECT_FALSE(beacon->is_running());
  EXPECT_FALSE(rig.socket->is_open());
  EXPECT_FALSE(beacon->last_error().empty());
}

TEST(DiscoveryBeacon, ARunningBeaconSleepsUntilItsNextPingIsDueAndStopWakesIt) {
  Rig rig;
  rig.socket->use_waits();
  auto beacon = rig.make("studio-mac", 2, 0, 0, kMaxBeaconPeers, /*manual=*/false);
  ASSERT_TRUE(beacon->start(kPort));
  // The loop runs on its own thread, so the test has to wait until the first sleep has been
  // recorded before reading it.
  ASSERT_TRUE(test::wait_for([&] { return !rig.socket->waits().empty(); }, std::chrono::seconds(5)));
  // The clock stands still: the first announcement went at once and the next ping is half a second away.
  EXPECT_EQ(rig.socket->waits().front(), DiscoveryBeacon::kPingPeriodNs);
  // The clock must move before the datagram arrives. In the other order the loop could wake and
  // work out its next sleep from the old time, giving 500 ms instead of the expected 500 - 200 =
  // 300 ms.
  rig.clock.advance_ns(200 * kMs);
  rig.socket->deliver({1, 2, 3}, 0x0100007f);  // a foreign datagram ends the wait
  ASSERT_TRUE(test::wait_for([&] { return rig.socket->waits().size() >= 2; }, std::chrono::seconds(5)));
  EXPECT_EQ(rig.socket->waits()[1], DiscoveryBeacon::kPingPeriodNs - 200 * kMs);
  beacon->stop();
  // A single wake has to be enough to end the sleep, because the clock stands still and no further
  // datagram comes.
  EXPECT_EQ(rig.socket->wakes(), 1);
  EXPECT_FALSE(beacon->is_running());
}

TEST(DiscoveryBeacon, APassiveBeaconSleepsWithoutATimeLimitUntilADatagramComesOrStopWakesIt) {
  Rig rig;
  rig.socket->use_waits();
  auto beacon = rig.make("listener", 2, 0, 0, kMaxBeaconPeers, /*manual=*/false);
  // Set before start(), so that the very first sleep already follows it. With no announcement or
  // ping to send there is no due time, which shows as a wait of -1.
  beacon->passive = true;
  ASSERT_TRUE(beacon->start(kPort));
  ASSERT_TRUE(test::wait_for([&] { return !rig.socket->waits().empty(); }, std::chrono::seconds(5)));
  EXPECT_EQ(rig.socket->waits().front(), -1);
  rig.socket->deliver(datagram(encode_beacon_announce(4, 1, 2, 3, "box")), 0x0100007f);
  ASSERT_TRUE(test::wait_for([&] { return find_peer(beacon->all_peers(), "box").has_value(); }, std::chrono::seconds(5)));
  // Only the wake ends the wait that follows; stop() returning is the proof.
  beacon->stop();
  EXPECT_EQ(rig.socket->wakes(), 1);
  // The loop may or may not have begun another sleep when stop() was called, so the test checks
  // the waits it finds and not their number.
  for (const int64_t w : rig.socket->waits()) EXPECT_EQ(w, -1);
  EXPECT_TRUE(rig.socket->take_sent().empty());
}

TEST(DiscoveryBeacon, StopClosesTheSocketOnceAndTheBeaconDoesNotStartAgain) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  EXPECT_TRUE(beacon->is_running());
  // Starting a running beacon is refused and leaves it running. After stop() a start is refused as
  // well, so a new run needs a new beacon.
  EXPECT_FALSE(beacon->start(kPort));
  beacon->stop();
  beacon->stop();
  EXPECT_FALSE(beacon->is_running());
  EXPECT_FALSE(rig.socket->is_open());
  EXPECT_EQ(rig.socket->closes(), 1);
  EXPECT_FALSE(beacon->start(kPort));
}

TEST(DiscoveryBeacon, AnnouncementRecordsKindAddressInterfaceAndTime) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  struct Case {
    const char* name;
    uint8_t kind;
    uint32_t source;
    uint32_t ifindex;
  } cases[] = {
      {"driver-panel", 0, ip(10, 77, 0, 2), 3},  {"mixer", 1, ip(10, 77, 0, 3), 3},
      {"other-mac", 2, ip(10, 1, 4, 4), 4},      {"stagebox-a", 4, ip(10, 77, 0, 9), 3},
      {"direct-x-6134", 5, ip(127, 0, 0, 1), 1}, {"unknown-kind", 9, ip(203, 0, 113, 5), 0},
  };
  for (const auto& c : cases) {
    // Moves the time for each case, so last_seen cannot match by accident with the time of an
    // earlier peer.
    rig.clock.advance_ns(10 * kMs);
    // Kind 9 is stored as it came and not rejected, and so is interface index 0.
    rig.feed(*beacon, announce(c.name, c.kind, 18, 14, 77), c.source, c.ifindex);
    const auto peer = find_peer(beacon->all_peers(), c.name);
    ASSERT_TRUE(peer) << c.name;
    EXPECT_EQ(peer->kind, c.kind) << c.name;
    EXPECT_EQ(peer->ip, ipv4_text(c.source)) << c.name;
    EXPECT_EQ(peer->ifindex, c.ifindex) << c.name;
    EXPECT_EQ(peer->last_seen, int64_t(rig.clock.now_ns())) << c.name;
    EXPECT_EQ(peer->a, 18) << c.name;
    EXPECT_EQ(peer->b, 14) << c.name;
    EXPECT_EQ(peer->instance, 77u) << c.name;
    // -1 means that no round trip has been measured yet. A measured value is at least 0.01.
    EXPECT_EQ(peer->rtt_ms, -1.0) << c.name;
  }
  // Name order.
  const auto all = beacon->all_peers();
  ASSERT_EQ(all.size(), std::size(cases));
  // Strictly less also rules out two entries with the same name.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].name, all[i].name);
}

TEST(DiscoveryBeacon, LaterAnnouncementReplacesFieldsButKeepsRtt) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  rig.clock.advance_ns(500 * kMs);
  beacon->run_once();  // sends the first ping
  int64_t ping_us = 0;
  for (const auto& d : rig.socket->take_sent()) {
    // The sent list holds announcements as well; the ping parser returns nothing for those, so
    // they are skipped.
    if (auto p = parse_beacon_ping(d.bytes.data(), d.bytes.size())) ping_us = p->sent_us;
  }
  ASSERT_NE(ping_us, 0);

  auto first = announce("box", 4, 1, 2, 3);
  // Adds the 12 extension bytes by hand. Bytes 77 and 78 hold 0x0012, which is 18, bytes 79 and 80
  // hold 0x000E, which is 14, and the id starts at 81. resize() fills with zeros, so the id reads
  // as ab followed by seven zero bytes.
  first.resize(89);
  first[77] = 0x00, first[78] = 0x12, first[79] = 0x00, first[80] = 0x0E, first[81] = 0xAB;
  rig.feed(*beacon, first, ip(10, 77, 0, 9), 3);
  auto reply = datagram(encode_beacon_ping(ping_us, "box"));
  // A reply has the layout of a ping and differs in the type byte at offset 4. It must repeat the
  // ping's timestamp to be matched.
  reply[4] = kBeaconReplyType;
  rig.clock.advance_ns(2 * kMs);
  rig.feed(*beacon, reply, ip(10, 77, 0, 9), 3);
  auto peer = find_peer(beacon->all_peers(), "box");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->ext_a, 18);
  EXPECT_EQ(peer->id_hex, "ab00000000000000");
  EXPECT_DOUBLE_EQ(peer->rtt_ms, 2.0);

  rig.clock.advance_ns(100 * kMs);
  // This announcement has no extension, so the old extension values must be cleared and not
  // carried over. The round trip is the one field that survives, since an announcement says
  // nothing about it.
  rig.feed(*beacon, announce("box", 4, 5, 6, 7), ip(10, 1, 0, 20), 4);
  peer = find_peer(beacon->all_peers(), "box");
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->a, 5);
  EXPECT_EQ(peer->b, 6);
  EXPECT_EQ(peer->instance, 7u);
  EXPECT_EQ(peer->ext_a, 0);
  EXPECT_EQ(peer->ext_b, 0);
  EXPECT_TRUE(peer->id_hex.empty());
  EXPECT_EQ(peer->ip, "10.1.0.20");
  EXPECT_EQ(peer->ifindex, 4u);
  EXPECT_EQ(peer->last_seen, int64_t(rig.clock.now_ns()));
  EXPECT_DOUBLE_EQ(peer->rtt_ms, 2.0);
}

TEST(DiscoveryBeacon, LivePeersLeaveOutPeersHeardThreeSecondsAgo) {
  struct Case {
    // The limit is exclusive: a peer heard 2,999,999,999 ns ago is live, one heard exactly
    // 3,000,000,000 ns ago is not. run_once() is not called after the clock moves, so the age is
    // judged when the list is read, and all_peers() still holds the peer after a minute.
    int64_t age_ns;
    bool live;
  } cases[] = {{0, true}, {2'999'999'999, true}, {3'000'000'000, false}, {60'000'000'000, false}};
  for (const auto& c : cases) {
    Rig rig;
    auto beacon = rig.make();
    ASSERT_TRUE(beacon->start(kPort));
    rig.feed(*beacon, announce("box"), ip(10, 77, 0, 9));
    rig.clock.advance_ns(uint64_t(c.age_ns));
    EXPECT_EQ(beacon->live_peers().size(), c.live ? 1u : 0u) << c.age_ns;
    EXPECT_EQ(beacon->all_peers().size(), 1u) << c.age_ns;
  }
}

// Runs the beacon past its first ping and returns that ping's timestamp.
int64_t first_ping(Rig& rig, DiscoveryBeacon& beacon) {
  // Half a second is one full ping period, so repeated calls each produce a new ping with a later
  // timestamp. The call also empties the sent list, and announcements in it are lost to the
  // caller.
  rig.clock.advance_ns(500 * kMs);
  beacon.run_once();
  for (const auto& d : rig.socket->take_sent()) {
    if (auto p = parse_beacon_ping(d.bytes.data(), d.bytes.size())) return p->sent_us;
  }
  // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
  // here and 0 is returned.
  ADD_FAILURE() << "no ping sent";
  return 0;
}

std::vector<uint8_t> reply(int64_t sent_us, std::string_view name, size_t length = kBeaconDatagramSize) {
  auto d = datagram(encode_beacon_ping(sent_us, name));
  d[4] = kBeaconReplyType;
  // A length above the encoded size appends 0xEE filler, which lets a test check that extra bytes
  // at the end do no harm.
  d.resize(length, 0xEE);
  return d;
}

TEST(DiscoveryBeacon, ReplyToOwnPingStoresRtt) {
  struct Case {
    int64_t delay_us;
    // The result is in milliseconds with a floor of 0.01: 1500 us gives 1.5, while 9 us would be
    // 0.009 and is raised to 0.01. Even a delay of zero counts as measured.
    double rtt_ms;
  } cases[] = {{1500, 1.5}, {10, 0.01}, {9, 0.01}, {0, 0.01}, {250'000, 250.0}};
  for (const auto& c : cases) {
    Rig rig;
    auto beacon = rig.make();
    ASSERT_TRUE(beacon->start(kPort));
    rig.feed(*beacon, announce("box"), ip(10, 77, 0, 9));
    const int64_t sent_us = first_ping(rig, *beacon);
    rig.clock.advance_ns(uint64_t(c.delay_us * 1000));
    rig.feed(*beacon, reply(sent_us, "box", 100), ip(10, 77, 0, 9));
    EXPECT_DOUBLE_EQ(find_peer(beacon->all_peers(), "box")->rtt_ms, c.rtt_ms) << c.delay_us;
  }
}

TEST(DiscoveryBeacon, ReplyToForeignPingStoresNoRtt) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  rig.feed(*beacon, announce("box"), ip(10, 77, 0, 9));
  const int64_t own = first_ping(rig, *beacon);
  // A timestamp must match a sent ping exactly, so being one microsecond off is enough to fail.
  // INT64_MIN would overflow if it were subtracted from the current time, so the match has to come
  // before the arithmetic.
  for (int64_t foreign : {own - 1, own + 1, int64_t(0), INT64_MIN, INT64_MAX}) {
    rig.feed(*beacon, reply(foreign, "box"), ip(10, 77, 0, 9));
    EXPECT_EQ(find_peer(beacon->all_peers(), "box")->rtt_ms, -1.0) << foreign;
  }
}

TEST(DiscoveryBeacon, ReplyToAPingOlderThanTheLedgerStoresNoRtt) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  rig.feed(*beacon, announce("box"), ip(10, 77, 0, 9));
  const int64_t oldest = first_ping(rig, *beacon);
  // The ledger holds kRemembered timestamps. Sending that many more pushes out the oldest, and its
  // reply then counts as foreign.
  for (size_t i = 0; i < BeaconPingLedger::kRemembered; ++i) first_ping(rig, *beacon);
  rig.feed(*beacon, reply(oldest, "box"), ip(10, 77, 0, 9));
  EXPECT_EQ(find_peer(beacon->all_peers(), "box")->rtt_ms, -1.0);
}

TEST(DiscoveryBeacon, ReplyFromUnknownPeerIsIgnored) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  const int64_t sent_us = first_ping(rig, *beacon);
  // The timestamp is valid here, so the unknown name alone makes the reply useless. Peers are
  // created by announcements, not by replies.
  rig.feed(*beacon, reply(sent_us, "ghost"), ip(10, 77, 0, 9));
  EXPECT_TRUE(beacon->all_peers().empty());
}

TEST(DiscoveryBeacon, PingIsAnsweredInPlaceToBroadcastAndGroup) {
  Rig rig;
  auto beacon = rig.make("studio-mac");
  ASSERT_TRUE(beacon->start(kPort));
  beacon->run_once();
  rig.socket->take_sent();

  auto ping = datagram(encode_beacon_ping(987654321, "a-much-longer-pinger-name"));
  // Lengthens the ping to 120 bytes with a recognisable tail. The comparison below covers all of
  // them, so the answer must have the ping's full length and not the standard one.
  ping.resize(120);
  for (size_t i = 77; i < ping.size(); ++i) ping[i] = uint8_t(i);
  auto expected = ping;
  // The expected bytes come from the same conversion applied to a copy, while the beacon gets the
  // unchanged ping.
  ASSERT_TRUE(turn_beacon_ping_into_reply(expected.data(), expected.size(), "studio-mac"));

  rig.feed(*beacon, ping, ip(10, 77, 0, 2));
  const auto sent = rig.socket->take_sent();
  EXPECT_EQ(destinations(sent), (std::vector<Destination>{{kBeaconBroadcast, ""}, {kBeaconGroup, ""}}));
  for (const auto& s : sent) EXPECT_EQ(s.bytes, expected);
  EXPECT_TRUE(beacon->all_peers().empty());  // a ping does not make a peer
}

TEST(DiscoveryBeacon, PingFloodGetsAtMostTenRepliesASecondAndTheRestAreCounted) {
  Rig rig;
  auto beacon = rig.make("studio-mac");
  ASSERT_TRUE(beacon->start(kPort));
  beacon->run_once();
  rig.socket->take_sent();
  const auto replies_in = [](const std::vector<SentDatagram>& sent) {
    size_t n = 0;
    // The beacon's own announcements and pings also fall due during these two seconds, so the type
    // byte at offset 4 is needed to pick out the replies.
    for (const auto& s : sent) n += s.bytes.size() >= 5 && s.bytes[0] == 0x50 && s.bytes[4] == 1 ? 1 : 0;
    return n;
  };

  // 2000 unicast pings, one per millisecond: two seconds of at most ten replies, each to both routes.
  size_t replies = 0;
  for (int i = 0; i < 2000; ++i) {
    rig.feed(*beacon, datagram(encode_beacon_ping(1000 + i, "pinger")), ip(10, 77, 0, 2));
    replies += replies_in(rig.socket->take_sent());
    rig.clock.advance_ns(kMs);
  }
  // Ten replies in each of the two seconds make 20, each sent to two routes, so 40 datagrams. The
  // dropped counter counts pings, not datagrams, hence 2000 - 20 = 1980.
  EXPECT_EQ(replies, 2u * 20u);
  EXPECT_EQ(beacon->replies_dropped(), 2000u - 20u);

  // A quiet second later pings are answered again.
  rig.clock.advance_ns(1000 * kMs);
  rig.feed(*beacon, datagram(encode_beacon_ping(5000, "pinger")), ip(10, 77, 0, 2));
  EXPECT_EQ(replies_in(rig.socket->take_sent()), 2u);
  EXPECT_EQ(beacon->replies_dropped(), 1980u);
}

TEST(DiscoveryBeacon, DatagramTypesThatAreNeitherPingNorReplyAreIgnored) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  beacon->run_once();
  rig.socket->take_sent();
  auto odd = datagram(encode_beacon_ping(5, "x"));
  // The type byte is neither ping nor reply while the rest is a well-formed ping. The three-byte
  // datagram below covers input too short to hold a type byte.
  odd[4] = 2;
  rig.feed(*beacon, odd, ip(10, 77, 0, 2));
  rig.feed(*beacon, std::vector<uint8_t>{0x21, 0x4C, 0x45}, ip(10, 77, 0, 2));
  EXPECT_TRUE(rig.socket->take_sent().empty());
  EXPECT_TRUE(beacon->all_peers().empty());
}

TEST(DiscoveryBeacon, PassiveBeaconSendsNothingButFillsItsTable) {
  Rig rig;
  auto beacon = rig.make("driver-panel", 0);
  beacon->passive = true;
  ASSERT_TRUE(beacon->start(kPort));
  // Covers three seconds, in which an active beacon would send several announcements and pings.
  // Nothing is drained on the way, so the empty list checked at the end speaks for the whole run.
  for (int i = 0; i < 10; ++i) {
    rig.clock.advance_ns(300 * kMs);
    beacon->run_once();
  }
  rig.feed(*beacon, datagram(encode_beacon_ping(42, "cli")), ip(10, 77, 0, 2));
  rig.feed(*beacon, announce("box"), ip(10, 77, 0, 9), 3);
  EXPECT_TRUE(rig.socket->take_sent().empty());
  ASSERT_EQ(beacon->live_peers().size(), 1u);
  EXPECT_EQ(beacon->live_peers()[0].name, "box");
}

TEST(DiscoveryBeacon, OwnNameIsIgnoredEvenWhenCutOnTheWire) {
  // The 70-character name does not fit on the wire and arrives shortened. The beacon must compare
  // against the shortened form, or it would list itself as a peer and answer its own pings.
  for (const std::string& name : {std::string("studio-mac"), std::string(70, 'n')}) {
    Rig rig;
    auto beacon = rig.make(name);
    ASSERT_TRUE(beacon->start(kPort));
    beacon->run_once();
    const auto own = rig.socket->take_sent();
    ASSERT_FALSE(own.empty());
    rig.feed(*beacon, own.front().bytes, kBeaconLoopback, 1);  // our own announcement, looped back
    rig.feed(*beacon, datagram(encode_beacon_ping(1, name)), kBeaconLoopback, 1);
    EXPECT_TRUE(beacon->all_peers().empty()) << name.size();
    EXPECT_TRUE(rig.socket->take_sent().empty()) << name.size();
  }
}

TEST(DiscoveryBeacon, AnnouncementWithEmptyNameIsIgnored) {
  Rig rig;
  auto beacon = rig.make();
  ASSERT_TRUE(beacon->start(kPort));
  rig.feed(*beacon, announce(""), ip(10, 77, 0, 9));
  EXPECT_TRUE(beacon->all_peers().empty());
}

TEST(DiscoveryBeacon, SourceFilterDropsForeignHostsOnWirelessSubnets) {
  struct Case {
    const char* what;
    uint32_t source;
    bool accepted;
  } cases[] = {
      {"loopback", ip(127, 0, 0, 1), true},
      {"other loopback address", ip(127, 4, 5, 6), true},
      {"host on a wired subnet", ip(10, 77, 0, 2), true},
      {"host on no local subnet", ip(203, 0, 113, 5), true},
      {"host on a listed wireless subnet", ip(192, 168, 5, 20), false},
      {"host on a wireless-by-name subnet", ip(192, 168, 9, 7), false},
      {"own address on a wireless interface", ip(192, 168, 5, 10), true},
      {"own address on a wireless-by-name interface", ip(192, 168, 9, 1), true},
  };
  for (const auto& c : cases) {
    Rig rig;
    auto beacon = rig.make();
    ASSERT_TRUE(beacon->start(kPort));
    beacon->run_once();
    rig.socket->take_sent();
    rig.feed(*beacon, announce("box"), c.source);
    EXPECT_EQ(beacon->all_peers().size(), c.accepted ? 1u : 0u) << c.what;
    rig.feed(*beacon, datagram(encode_beacon_ping(1, "cli")), c.source);
    // Two datagrams are one reply on its two routes. The clock has not moved since the drain, so
    // nothing else can be in the list.
    EXPECT_EQ(rig.socket->take_sent().size(), c.accepted ? 2u : 0u) << c.what;
    // A reply to our own ping from the same source.
    const int64_t sent_us = first_ping(rig, *beacon);
    rig.feed(*beacon, reply(sent_us, "box"), c.source);
    if (c.accepted) {
      // An unmeasured peer would show -1, so any value from 0 up proves that the reply was
      // accepted.
      EXPECT_GE(find_peer(beacon->all_peers(), "box")->rtt_ms, 0.0) << c.what;
    }
  }
}

TEST(DiscoveryBeacon, RegistryRefusesForeignSendersButNeverLoopbackOrOwnAddresses) {
  struct Case {
    const char* what;
    uint32_t source;
    bool accepted;
  } cases[] = {
      {"refused foreign host", ip(10, 77, 0, 2), false},
      {"allowed foreign host", ip(10, 77, 0, 3), true},
      {"refused loopback", ip(127, 0, 0, 1), true},
      {"refused own address", ip(10, 1, 0, 7), true},
  };
  // Contains loopback and an own address on purpose: both are refused by the list, yet the beacon
  // must accept them without regard to it.
  const AllowList allow({ip(10, 77, 0, 2), ip(127, 0, 0, 1), ip(10, 1, 0, 7)});
  for (const auto& c : cases) {
    Rig rig;
    auto beacon = rig.make();
    beacon->registry = &allow;
    ASSERT_TRUE(beacon->start(kPort));
    rig.feed(*beacon, announce("box"), c.source);
    EXPECT_EQ(beacon->all_peers().size(), c.accepted ? 1u : 0u) << c.what;
  }
}

TEST(DiscoveryBeacon, RegistryDecidesTheSubnetBroadcastOfEachInterface) {
  Rig rig;
  const AllowList allow({ip(10, 1, 0, 7)});
  auto beacon = rig.make();
  beacon->registry = &allow;
  ASSERT_TRUE(beacon->start(kPort));
  beacon->run_once();
  const std::vector<Destination> expected = {
      {kBeaconBroadcast, ""}, {kBeaconGroup, "eth0"}, {ip(10, 77, 0, 255), "eth0"},
      {kBeaconGroup, "eth1"}, {kBeaconLoopback, ""},
  };
  EXPECT_EQ(destinations(rig.socket->take_sent()), expected);
}

TEST(DiscoveryBeacon, FullTableEvictsThePeerHeardLongestAgo) {
  Rig rig;
  auto beacon = rig.make("studio-mac", 2, 0, 0, 4);
  beacon->passive = true;
  ASSERT_TRUE(beacon->start(kPort));
  for (const char* name : {"a", "b", "c", "d"}) {
    rig.clock.advance_ns(kMs);
    // All names come from one source address and still make separate peers, because the table
    // tells peers apart by name.
    rig.feed(*beacon, announce(name), ip(10, 77, 0, 9));
  }
  rig.clock.advance_ns(kMs);
  // Updating a known name in a full table must not evict anyone; it just renews the time. Eviction
  // follows last_seen and not the order of arrival, otherwise a would go next instead of b.
  rig.feed(*beacon, announce("a"), ip(10, 77, 0, 9));  // a is fresh again; b is now the stalest
  rig.clock.advance_ns(kMs);
  rig.feed(*beacon, announce("e"), ip(10, 77, 0, 9));
  std::vector<std::string> names;
  for (const auto& p : beacon->all_peers()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST(DiscoveryBeacon, FloodOfNamesStaysWithinTheDefaultBound) {
  Rig rig;
  auto beacon = rig.make();
  beacon->passive = true;
  ASSERT_TRUE(beacon->start(kPort));
  for (int i = 0; i < int(kMaxBeaconPeers) + 100; ++i) {
    // One microsecond between names gives each peer its own time, so it is clear which one is
    // oldest.
    rig.clock.advance_ns(1000);
    rig.feed(*beacon, announce("fake-" + std::to_string(i)), ip(10, 77, 0, 66));
  }
  const auto all = beacon->all_peers();
  EXPECT_EQ(all.size(), kMaxBeaconPeers);
  EXPECT_TRUE(find_peer(all, "fake-" + std::to_string(kMaxBeaconPeers + 99)));
  // With 100 names too many, fake-0 to fake-99 are evicted, so fake-99 is the last one that has to
  // go. Together with the exact size this pins down the limit.
  EXPECT_FALSE(find_peer(all, "fake-99"));
}

TEST(DiscoveryBeacon, ParseBeaconReadsAnnouncementsOnly) {
  Rig rig;
  auto beacon = rig.make();
  // Parsing needs no started beacon. A ping yields an empty result and not a peer with blank
  // fields.
  const auto a = announce("box", 4);
  EXPECT_EQ(beacon->parse_beacon(a.data(), a.size())->kind, 4);
  const auto p = datagram(encode_beacon_ping(1, "x"));
  EXPECT_FALSE(beacon->parse_beacon(p.data(), p.size()));
}

TEST(DiscoveryBeacon, ConcurrentReadersSeePeersWhileTheLoopThreadRecordsThem) {
  Rig rig;
  rig.socket->pause_when_empty();
  auto beacon = rig.make("studio-mac", 2, 0, 0, kMaxBeaconPeers, /*manual=*/false);
  ASSERT_TRUE(beacon->start(kPort));
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      // An empty name would mean that the reader saw a half-written record.
      for (const auto& p : beacon->live_peers()) EXPECT_FALSE(p.name.empty());
      beacon->all_peers();
    }
  });
  for (int i = 0; i < 50; ++i) rig.socket->deliver(announce("box-" + std::to_string(i)), ip(10, 77, 0, 9), 3);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Ends after five seconds even if peers are missing, so a fault shows up in the size check below
  // and does not hang the test.
  while (beacon->all_peers().size() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Must be set before join(), or the reader would never leave its loop. The reader uses the
  // beacon by reference, so it is joined before the beacon is stopped and destroyed.
  done = true;
  reader.join();
  EXPECT_EQ(beacon->all_peers().size(), 50u);
  beacon->stop();
  EXPECT_FALSE(rig.socket->is_open());
}

}  // namespace
}  // namespace kel
