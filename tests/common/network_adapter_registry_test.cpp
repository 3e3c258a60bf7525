/*
 * Checks the registry that decides whether a packet may come in, from its arrival interface, its
 * sender's address and a list of allowed name prefixes. A verdict is looked up in a small cache
 * first; on a miss the index is resolved to a name, and if that doesn't let the packet in, the
 * address is compared with the process-wide interface table. Setting a list forgets cached
 * verdicts, refreshes the table and runs the change callbacks. Counters on the resolver, the
 * source and the cache show which of these steps ran.
 */
#include "common/net/network_adapter_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cerrno>

#include "common/discovery/beacon_datagram.h"
#include "common/discovery/discovery_beacon.h"
#include "common/net/interface_table_cache.h"
#include "tests/common/fake_beacon_socket.h"
#include "tests/common/fake_interface_source.h"
#include "tests/support/alloc_counter.h"
#include "tests/support/fake_clock.h"

namespace {

using kel::net::InterfaceNameBuffer;
using kel::net::InterfaceTable;
using kel::net::NetworkAdapterRegistry;
using kel::test::FakeClock;
using kel::test::FakeInterfaceSource;
using kel::test::inet_record;
using kel::test::ipv4;
using List = std::vector<std::string>;

constexpr uint64_t kOneSecondNs = 1'000'000'000ull;

// Interface indexes of the host below; kUnknownIndex resolves to nothing.
constexpr int kLo = 1, kEn0 = 2, kEn10 = 3, kBridge0 = 4, kEn1 = 5, kWlan0 = 6, kUnknownIndex = 99;

// Index-to-name answers for tests, with a count of the questions asked.
class FakeNameResolver final : public kel::net::IInterfaceNameResolver {
 public:
  explicit FakeNameResolver(std::map<uint32_t, std::string> names) : names_(std::move(names)) {}
  bool name_of(uint32_t ifindex, InterfaceNameBuffer& name) const override {
    calls_.fetch_add(1, std::memory_order_relaxed);
    const auto it = names_.find(ifindex);
    // An unknown index leaves the caller's buffer untouched.
    if (it == names_.end()) return false;
    std::memset(name.data(), 0, name.size());
    // Copies at most one byte less than the buffer holds, so after the zero fill above even an
    // overlong name ends in a zero.
    std::memcpy(name.data(), it->second.data(), std::min(it->second.size(), name.size() - 1));
    return true;
  }
  int calls() const { return calls_.load(std::memory_order_relaxed); }

 private:
  // Constant after construction, so reader threads can search it at the same time without a lock.
  const std::map<uint32_t, std::string> names_;
  // Mutable because name_of is const, and atomic because several threads may ask at once. Relaxed
  // order is enough for a bare count.
  mutable std::atomic<int> calls_{0};
};

// lo, three wired interfaces (en0, en10, bridge0), en1 wireless by the system's listing and wlan0
// wireless by its name.
std::vector<kel::platform::net::InterfaceAddressRecord> office_records() {
  return {inet_record("lo", ipv4(127, 0, 0, 1), ipv4(255, 0, 0, 0)),
          inet_record("en0", ipv4(10, 0, 0, 5), ipv4(255, 255, 255, 0)),
          inet_record("en10", ipv4(10, 0, 10, 5), ipv4(255, 255, 255, 0)),
          inet_record("bridge0", ipv4(172, 16, 0, 1), ipv4(255, 255, 0, 0)),
          inet_record("en1", ipv4(192, 168, 1, 5), ipv4(255, 255, 255, 0)),
          inet_record("wlan0", ipv4(192, 168, 2, 5), ipv4(255, 255, 255, 0))};
}

// Puts the office host behind the process-wide interface table for one test.
struct RegistryFixture : ::testing::Test {
  std::shared_ptr<FakeInterfaceSource> source = std::make_shared<FakeInterfaceSource>(office_records(),
                                                                                      std::vector<std::string>{"en1"});
  FakeClock clock;
  std::shared_ptr<FakeNameResolver> names = std::make_shared<FakeNameResolver>(std::map<uint32_t, std::string>{
      {kLo, "lo"}, {kEn0, "en0"}, {kEn10, "en10"}, {kBridge0, "bridge0"}, {kEn1, "en1"}, {kWlan0, "wlan0"}});

  void SetUp() override {
    kel::net::interface_table_state().install_for_testing(source, [this] { return clock.now_ns(); });
  }
  // The installed clock refers to this fixture, so it has to be replaced before the fixture goes
  // away.
  void TearDown() override {
    kel::net::interface_table_state().install_for_testing(kel::platform::net::make_system_interface_source(), {});
  }
  // An empty list is not set at all, so the registry keeps its initial state without a list. That
  // differs from a list with one empty entry, which the cases below treat by other rules. The
  // resolver is shared with the fixture, so a test can read its call count.
  std::unique_ptr<NetworkAdapterRegistry> make(const List& list) {
    auto registry = std::make_unique<NetworkAdapterRegistry>(names);
    if (!list.empty()) {
      EXPECT_TRUE(registry->set_allowed_interfaces(list));
    }
    return registry;
  }
  // Returns a copy of the cached table, so the calls that take a table and those that read the
  // cache are judged on the same data.
  InterfaceTable table() { return *kel::net::get_interface_table(false); }
};

std::string describe(const List& list) {
  std::string out = "[";
  for (const auto& e : list) out += "\"" + e + "\" ";
  return out + "]";
}

// Without a list, every name but a wireless one passes. With a list, some entry must be a prefix
// of the name, and being wireless no longer matters: "en0" lets en01 through but not e, and an
// empty entry is a prefix of any name.
TEST_F(RegistryFixture, InterfaceNamesPassTheListByEmptyEqualOrPrefixEntry) {
  struct Case {
    List list;
    const char* name;
    bool allowed;
  } cases[] = {
      {{}, "en0", true},        {{}, "bridge0", true},      {{}, "en1", false},  // listed as wireless
      {{}, "wlan0", false},     {{}, "ap1", false},         {{}, "lo0", true},       {{}, "", true},
      {{"en"}, "en0", true},    {{"en"}, "en10", true},     {{"en"}, "bridge0", false},
      {{"en"}, "en1", true},    // a named interface passes even when wireless
      {{"en0"}, "en0", true},   {{"en0"}, "en01", true},    {{"en0"}, "e", false},  // entry longer than the name
      {{"en0"}, "en1", false},  {{"EN"}, "en0", false},     // case-sensitive
      {{""}, "anything0", true}, {{""}, "", true},
      {{"bridge0", "en"}, "en5", true},                    {{"bridge0", "en"}, "wlan0", false},
  };
  const InterfaceTable t = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.list) + " " + c.name);
    EXPECT_EQ(NetworkAdapterRegistry::interface_name_allowed(t, c.name, c.list), c.allowed);
    EXPECT_EQ(NetworkAdapterRegistry::interface_name_allowed(c.name, c.list, false), c.allowed);
  }
}

TEST_F(RegistryFixture, SenderAddressesPassByOwnAddressSubnetOrLoopback) {
  struct Case {
    List list;
    uint32_t address;
    bool allowed;
  } cases[] = {
      // No list: everything but a wireless subnet.
      {{}, ipv4(192, 168, 1, 77), false},  // en1, listed wireless
      {{}, ipv4(192, 168, 2, 9), false},   // wlan0, wireless by name
      {{}, ipv4(10, 0, 0, 77), true},
      {{}, ipv4(8, 8, 8, 8), true},
      {{}, ipv4(127, 0, 0, 1), true},
      // A list: loopback, own addresses of allowed interfaces, allowed subnets.
      {{"en"}, ipv4(127, 0, 0, 1), true},
      {{"en"}, ipv4(127, 9, 9, 9), true},
      {{"en"}, ipv4(10, 0, 0, 5), true},      // en0's own address
      {{"en"}, ipv4(172, 16, 0, 1), false},   // bridge0's own address: decided by bridge0 alone
      {{"en"}, ipv4(10, 0, 0, 77), true},
      {{"en"}, ipv4(10, 0, 10, 77), true},
      {{"en"}, ipv4(192, 168, 1, 77), true},  // en1 is named, wireless or not
      {{"en"}, ipv4(172, 16, 3, 3), false},
      {{"en"}, ipv4(8, 8, 8, 8), false},
      {{"bridge0"}, ipv4(10, 0, 0, 77), false},
      {{"bridge0"}, ipv4(172, 16, 9, 9), true},
      // An empty entry: any local address or subnet, nothing else.
      {{""}, ipv4(8, 8, 8, 8), false},
      {{""}, ipv4(172, 16, 3, 3), true},
      {{""}, ipv4(192, 168, 2, 9), true},
      {{""}, ipv4(10, 0, 0, 5), true},
  };
  const InterfaceTable t = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.list) + " " + kel::ipv4_text(c.address));
    EXPECT_EQ(NetworkAdapterRegistry::is_address_allowed(t, c.address, c.list), c.allowed);
    EXPECT_EQ(NetworkAdapterRegistry::is_address_allowed(c.address, c.list), c.allowed);
  }
}

// With no entries there is no subnet to match, so a list can let in loopback only. Without a list
// nothing marks the address as wireless, and it passes.
TEST_F(RegistryFixture, EmptyTableRefusesEverySenderButLoopbackWhenAListIsSet) {
  const InterfaceTable empty;
  EXPECT_FALSE(NetworkAdapterRegistry::is_address_allowed(empty, ipv4(10, 0, 0, 77), {"en"}));
  EXPECT_FALSE(NetworkAdapterRegistry::is_address_allowed(empty, ipv4(10, 0, 0, 77), {""}));
  EXPECT_TRUE(NetworkAdapterRegistry::is_address_allowed(empty, ipv4(127, 0, 0, 1), {"en"}));
  EXPECT_TRUE(NetworkAdapterRegistry::is_address_allowed(empty, ipv4(10, 0, 0, 77), {}));
}

TEST_F(RegistryFixture, VerdictFollowsArrivalInterfaceThenSenderAddress) {
  struct Case {
    List list;
    uint32_t address;
    int ifindex;
    bool allowed;
  } cases[] = {
      {{}, ipv4(10, 0, 0, 77), kEn0, true},
      {{}, ipv4(192, 168, 2, 9), kWlan0, false},
      {{}, ipv4(192, 168, 1, 77), kEn1, false},
      {{}, ipv4(8, 8, 8, 8), kWlan0, true},  // a wireless arrival falls back to the sender's address
      {{}, ipv4(192, 168, 1, 77), kUnknownIndex, false},
      {{}, ipv4(10, 0, 0, 77), kUnknownIndex, true},
      {{}, ipv4(8, 8, 8, 8), 0, true},
      {{}, ipv4(127, 0, 0, 1), kLo, true},
      {{"en"}, ipv4(8, 8, 8, 8), kEn0, true},
      {{"en"}, ipv4(8, 8, 8, 8), kEn10, true},
      {{"en"}, ipv4(10, 0, 0, 77), kBridge0, true},  // allowed by address
      {{"en"}, ipv4(8, 8, 8, 8), kBridge0, false},
      {{"en"}, ipv4(10, 0, 0, 77), kUnknownIndex, true},
      {{"en"}, ipv4(8, 8, 8, 8), kUnknownIndex, false},
      {{"en"}, ipv4(10, 0, 0, 77), -3, true},
      {{"en"}, ipv4(8, 8, 8, 8), 0, false},
      {{"en"}, ipv4(127, 0, 0, 1), 0, true},
      {{""}, ipv4(8, 8, 8, 8), kBridge0, true},
      {{""}, ipv4(8, 8, 8, 8), kUnknownIndex, false},
      {{""}, ipv4(8, 8, 8, 8), 0, false},
      {{""}, ipv4(172, 16, 3, 3), 0, true},
      {{""}, ipv4(127, 0, 0, 1), 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(describe(c.list) + " " + kel::ipv4_text(c.address) + " on " + std::to_string(c.ifindex));
    // A new registry for each case starts with an empty cache, so the first call below works the
    // verdict out and the second repeats it from the cache.
    auto registry = make(c.list);
    EXPECT_EQ(registry->is_packet_allowed(c.address, c.ifindex), c.allowed);
    EXPECT_EQ(registry->is_packet_allowed(c.address, c.ifindex), c.allowed) << "from the cache";
  }
}

TEST_F(RegistryFixture, RepeatedSenderIsAnsweredFromTheCache) {
  auto registry = make({"en"});
  EXPECT_TRUE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), kEn0));
  EXPECT_EQ(registry->cache_misses(), 1u);
  // One name lookup for the miss; the count stays at 1 through the repeats, since a hit doesn't
  // ask the resolver either.
  EXPECT_EQ(names->calls(), 1);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), kEn0));
  EXPECT_EQ(registry->cache_misses(), 1u);
  EXPECT_EQ(names->calls(), 1);
}

// Eight slots are filled in turn, and the ninth sender takes the first slot again. Senders 2 to 9
// are then all hits, and asking for sender 1 once more is the tenth miss.
TEST_F(RegistryFixture, NinthDistinctSenderOverwritesTheFirstSlot) {
  auto registry = make({"en"});
  for (uint8_t i = 1; i <= 9; ++i) registry->is_packet_allowed(ipv4(10, 0, 0, i), 0);
  EXPECT_EQ(registry->cache_misses(), 9u);
  for (uint8_t i = 2; i <= 9; ++i) registry->is_packet_allowed(ipv4(10, 0, 0, i), 0);
  EXPECT_EQ(registry->cache_misses(), 9u) << "the last eight stay cached";
  registry->is_packet_allowed(ipv4(10, 0, 0, 1), 0);
  EXPECT_EQ(registry->cache_misses(), 10u) << "the first was overwritten";
}

// A cached verdict belongs to the pair of address and index. Four calls with three different pairs
// give three misses, and the third call finds the first pair's verdict intact.
TEST_F(RegistryFixture, SameSenderOnAnotherInterfaceGetsItsOwnVerdict) {
  auto registry = make({"en"});
  EXPECT_TRUE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), kEn0));
  EXPECT_FALSE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), kBridge0));
  EXPECT_TRUE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), kEn0));
  EXPECT_FALSE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), 0));
  EXPECT_EQ(registry->cache_misses(), 3u);
}

TEST_F(RegistryFixture, ListChangeForgetsEarlierVerdictsAndRunsEachCallbackOnceInOrder) {
  auto registry = make({});
  std::vector<int> calls;
  registry->add_change_callback([&] { calls.push_back(1); });
  registry->add_change_callback({});  // kept and skipped
  registry->add_change_callback([&] { calls.push_back(2); });

  EXPECT_TRUE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), 0));
  ASSERT_TRUE(registry->set_allowed_interfaces({"en"}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2}));
  EXPECT_EQ(registry->get_allowed_interfaces(), (List{"en"}));
  EXPECT_FALSE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), 0));
  EXPECT_EQ(registry->cache_misses(), 2u);

  // Going back to an empty list is a change like any other: it runs the callbacks, and the rules
  // for no list apply again.
  ASSERT_TRUE(registry->set_allowed_interfaces({}));
  EXPECT_EQ(calls, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_TRUE(registry->get_allowed_interfaces().empty());
  EXPECT_TRUE(registry->is_packet_allowed(ipv4(8, 8, 8, 8), 0));
}

// Setting {"en"} runs the callback, which adds a second one and sets {"bridge0"}. That inner
// change runs both, so nested becomes 1. When control returns to the outer change, it goes on with
// the callbacks it started with and doesn't run the new one again. A lock held around callbacks
// could deadlock on the calls made inside.
TEST_F(RegistryFixture, CallbackRunsWithoutLocksAndMayCallBackIntoTheRegistry) {
  auto registry = make({});
  int nested = 0;
  bool changed_again = false;
  std::vector<List> seen;
  registry->add_change_callback([&] {
    seen.push_back(registry->get_allowed_interfaces());
    registry->is_packet_allowed(ipv4(10, 0, 0, 77), kEn0);
    if (!changed_again) {
      // Set before the inner change, which runs this same callback again; otherwise it would
      // recurse without end.
      changed_again = true;
      registry->add_change_callback([&] { ++nested; });
      EXPECT_TRUE(registry->set_allowed_interfaces({"bridge0"}));
    }
  });
  ASSERT_TRUE(registry->set_allowed_interfaces({"en"}));
  EXPECT_EQ(seen, (std::vector<List>{{"en"}, {"bridge0"}}));
  EXPECT_EQ(nested, 1) << "a callback added during a change runs from the next change on";
  EXPECT_EQ(registry->get_allowed_interfaces(), (List{"bridge0"}));
}

TEST_F(RegistryFixture, ThrowingCallbackDoesNotSilenceTheOthers) {
  auto registry = make({});
  int later = 0;
  registry->add_change_callback([] { throw std::runtime_error("owner failed"); });
  registry->add_change_callback([&] { ++later; });
  // The exception reaches the caller only after the remaining callbacks have run. The new list is
  // already in force by then, so a throw doesn't mean that the change was rejected.
  EXPECT_THROW(registry->set_allowed_interfaces({"en"}), std::runtime_error);
  EXPECT_EQ(later, 1);
  EXPECT_EQ(registry->get_allowed_interfaces(), (List{"en"}));
  // Nothing stays locked: the next change and its callbacks go through.
  EXPECT_THROW(registry->set_allowed_interfaces({}), std::runtime_error);
  EXPECT_EQ(later, 2);
}

TEST_F(RegistryFixture, VerdictsNeverRebuildTheTableAndListChangesRefreshIt) {
  auto registry = make({"en"});
  // Taken after make, because setting the list there may already have queried the source.
  const int queries = source->queries();
  // A new wired interface appears; an old table stays in use until a list change refreshes it.
  auto records = office_records();
  records.push_back(inet_record("en7", ipv4(10, 7, 0, 1), ipv4(255, 255, 255, 0)));
  source->set(records, {"en1"});
  // Ten seconds is beyond the age at which a refreshing read would rebuild the table, so an
  // unchanged query count shows that verdicts read it without a refresh.
  clock.advance_ns(10 * kOneSecondNs);
  EXPECT_FALSE(registry->is_packet_allowed(ipv4(10, 7, 0, 9), 0));
  // A different sender and an unresolvable index make this a fresh verdict that also goes through
  // the name lookup, not an answer from the cache.
  EXPECT_FALSE(registry->is_packet_allowed(ipv4(10, 7, 0, 10), kUnknownIndex));
  EXPECT_EQ(source->queries(), queries);

  ASSERT_TRUE(registry->set_allowed_interfaces({"en"}));
  EXPECT_EQ(source->queries(), queries + 1);
  EXPECT_TRUE(registry->is_packet_allowed(ipv4(10, 7, 0, 9), 0));
}

TEST_F(RegistryFixture, VerdictsAllocateNothing) {
  auto registry = make({"en"});
  const uint32_t senders[] = {ipv4(8, 8, 8, 8), ipv4(10, 0, 0, 77), ipv4(127, 0, 0, 1), ipv4(172, 16, 3, 3),
                              ipv4(192, 168, 1, 77)};
  const int indexes[] = {0, kEn0, kBridge0, kWlan0, kUnknownIndex};
  int allowed = 0;
  uint64_t allocations;
  {
    // The inner scope limits the counter to the verdicts, and the count is copied out before any
    // assertion runs.
    kel::test::AllocationCounter counter;
    for (int round = 0; round < 3; ++round) {  // misses first, then hits and evictions
      for (uint32_t s : senders) {
        for (int i : indexes) allowed += registry->is_packet_allowed(s, i) ? 1 : 0;
      }
    }
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_GT(allowed, 0);
  // Five senders on five indexes make 25 pairs, far more than the eight slots hold. Some pairs
  // must be evicted and missed again in later rounds, which takes the total over 25.
  EXPECT_GT(registry->cache_misses(), 25u);
}

// Readers ask for verdicts while the main thread keeps switching between two lists. Readers count
// an answer as wrong only where both lists agree on it; the main thread checks the answers that
// depend on the list, right after each change.
TEST_F(RegistryFixture, ConcurrentVerdictsNeverUseAReplacedList) {
  auto registry = make({"en"});
  // Under {"en"}: en0's subnet passes, bridge0's does not; under {"bridge0"} the reverse.
  // Loopback always passes and 8.8.8.8 never does.
  const uint32_t on_en0 = ipv4(10, 0, 0, 77), on_bridge0 = ipv4(172, 16, 3, 3);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::atomic<uint64_t> verdicts{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&, r] {
      uint32_t n = uint32_t(r);
      while (!stop.load(std::memory_order_relaxed)) {
        ++n;
        // Indexes 0, 1 and 2 stand for no interface, lo and en0. Under {"bridge0"} none of these
        // names is allowed, so the loopback address itself has to carry the verdict.
        if (!registry->is_packet_allowed(ipv4(127, 0, 0, uint8_t(n % 16)), int(n % 3))) wrong.fetch_add(1);
        if (registry->is_packet_allowed(ipv4(8, 8, 8, 8), 0)) wrong.fetch_add(1);
        // The results of this call and the next two are ignored, because a list change may fall
        // just before or after them. They keep filling the cache with verdicts that differ between
        // the lists, and the 32 addresses of the last one force evictions.
        registry->is_packet_allowed(on_en0, 0);
        registry->is_packet_allowed(on_bridge0, int(n % 2) * kUnknownIndex);
        registry->is_packet_allowed(ipv4(10, 0, 0, uint8_t(n % 32)), 0);
        if (n % 64 == 0) {
          // The list that is read back has to be one of the two in full, never a mixture or a
          // half-written one.
          const List list = registry->get_allowed_interfaces();
          if (list != List{"en"} && list != List{"bridge0"}) wrong.fetch_add(1);
        }
        verdicts.fetch_add(5, std::memory_order_relaxed);
      }
    });
  }
  while (verdicts.load() == 0) std::this_thread::yield();
  // Counts old verdicts seen by the only thread that changes the list. Once set_allowed_interfaces
  // has returned, the new list must decide, even if a reader was still working out a verdict under
  // the old one.
  int stale = 0;
  // At least 300 changes, and on until the readers have overlapped them with plenty of verdicts.
  for (int i = 0; i < 300 || (verdicts.load() < 20'000 && i < 200'000); ++i) {
    // The first pass sets {"bridge0"}, so it already differs from the {"en"} the registry was made
    // with.
    const bool en = i % 2 == 1;
    ASSERT_TRUE(registry->set_allowed_interfaces(en ? List{"en"} : List{"bridge0"}));
    if (registry->is_packet_allowed(on_en0, 0) != en) ++stale;
    if (registry->is_packet_allowed(on_bridge0, 0) == en) ++stale;
    // The same sender with another index has its own cached verdict, so it needs its own check
    // after the change.
    if (registry->is_packet_allowed(on_bridge0, kUnknownIndex) == en) ++stale;
  }
  stop.store(true);
  for (auto& t : readers) t.join();
  EXPECT_EQ(stale, 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(verdicts.load(), 0u);
}

TEST_F(RegistryFixture, BeaconConsultsTheRegistryForBroadcastsAndSenders) {
  auto registry = make({"en0"});
  auto socket = std::make_shared<kel::test::FakeBeaconSocket>();
  kel::BeaconCollaborators c;
  c.socket = socket;
  c.clock = [this] { return clock.now_ns(); };
  // The test drives the beacon itself through run_once, so sending and receiving happen at known
  // points.
  c.manual = true;
  kel::DiscoveryBeacon beacon("studio-mac", 2, 0, 0, c);
  // The beacon gets a plain pointer, so the registry has to outlive it. It does, since locals are
  // destroyed in reverse order of declaration.
  beacon.registry = registry.get();
  ASSERT_TRUE(beacon.start(kel::kBeaconPort));

  beacon.run_once();
  std::vector<uint32_t> subnet_broadcasts;
  for (const auto& s : socket->take_sent()) {
    if (s.address != kel::kBeaconBroadcast && s.address != kel::kBeaconGroup && s.address != kel::kBeaconLoopback) {
      subnet_broadcasts.push_back(s.address);
    }
  }
  EXPECT_EQ(subnet_broadcasts, std::vector<uint32_t>{ipv4(10, 0, 0, 255)});

  const auto from_bridge = kel::encode_beacon_announce(4, 0, 0, 0, "box-bridge");
  const auto from_en0 = kel::encode_beacon_announce(4, 0, 0, 0, "box-en0");
  socket->deliver({from_bridge.begin(), from_bridge.end()}, ipv4(172, 16, 3, 3));
  beacon.run_once();
  socket->deliver({from_en0.begin(), from_en0.end()}, ipv4(10, 0, 0, 77));
  beacon.run_once();
  const auto peers = beacon.all_peers();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].name, "box-en0");
  beacon.stop();
}

// A system call on descriptor -1 would set errno to EBADF, so errno still being 0 shows that none
// was made.
TEST(NetworkAdapterRegistry, ConfigureSocketRefusesNegativeDescriptorWithoutASystemCall) {
  errno = 0;
  EXPECT_FALSE(NetworkAdapterRegistry::configure_socket(-1));
  EXPECT_EQ(errno, 0);
}

}  // namespace
