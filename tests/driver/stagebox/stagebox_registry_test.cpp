/*
 * Runs a device registry through node assignment, removal, scans and ticks, with its devices on
 * fake transports and its clock, peer list, log and configuration path all supplied by
 * RegistryRig. A test sets those inputs, calls scan(), tick() or the node methods, and then checks
 * the slots, the log text, the calls recorded by the fakes and the notifications sent to the host.
 * Notifications land in one process-wide list that a new rig empties, so a count belongs to the
 * rig built last. Fake transports are reached through borrowed pointers that the device factory
 * fills in as slots come into use.
 */
#include "driver/stagebox/stagebox_registry.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/config/driver_config.h"
#include "platform/main_queue.h"
#include "tests/support/captured_log.h"
#include "tests/support/fake_cancellable_wait.h"
#include "tests/support/fake_linked_stagebox_transport.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

// Nanoseconds in one second. The rig's clock and a peer's last_seen share this unit, so ages are
// plain differences between the two.
constexpr int64_t kS = 1'000'000'000;

// Holds its own copy of the addresses, because the array given to the host callback need not
// outlive the call.
struct Notification {
  AudioObjectID object;
  std::vector<AudioObjectPropertyAddress> addresses;
};

// Static storage is needed because the callback is a plain function pointer and cannot capture a
// rig. No lock guards the list, so notifications have to arrive on one thread at a time.
std::vector<Notification>& notifications() {
  static std::vector<Notification> n;
  return n;
}

OSStatus record_notification(AudioServerPlugInHostRef, AudioObjectID object, UInt32 count,
                             const AudioObjectPropertyAddress* a) {
  notifications().push_back({object, std::vector<AudioObjectPropertyAddress>(a, a + count)});
  return 0;
}

// Just the property-change entry is filled in. Code that reached for host storage or asked for a
// configuration change through this table would call a null pointer and crash the test.
const AudioServerPlugInHostInterface kHost = {&record_notification, nullptr, nullptr, nullptr, nullptr};

BeaconPeer box(const std::string& name, const std::string& ip, int64_t last_seen) {
  BeaconPeer p;
  p.name = name;
  p.ip = ip;
  p.kind = 4;
  p.last_seen = last_seen;
  return p;
}

// A registry whose devices run on fake transports, with an injected clock, bridge peer list and
// configuration file.
struct RegistryRig {
  test::CapturedLog log;
  test::TempDir dir;
  test::FakeCancellableWait stop_wait;
  // Starts at 100 s rather than 0, so a test can subtract several seconds to age a peer and still
  // get a positive time.
  std::atomic<int64_t> now{100 * kS};
  // Borrowed: the device in slot k owns the transport. An entry stays null until the factory has
  // run for that slot; entry 0 is filled once the rig is constructed.
  std::array<test::FakeLinkedStageboxTransport*, kMaxStageboxDevices> transports{};
  // Tells a missing bridge from a bridge that hears nobody. The first makes scan() fall back to
  // the first transport's beacon, the second does not.
  bool bridge_exists = true;
  std::vector<BeaconPeer> bridge_peers;
  // Declared last so that it is destroyed first: the devices it owns hold pointers to log and
  // stop_wait, and its callbacks read the members above.
  std::unique_ptr<StageboxRegistry> registry;

  RegistryRig() {
    // Cleared before the registry exists, so that anything sent during its construction would
    // still be counted.
    notifications().clear();
    StageboxRegistryCollaborators c;
    c.make_device = [this](size_t k, StageboxObjectIds ids) {
      auto t = std::make_unique<test::FakeLinkedStageboxTransport>();
      // Has to be read before the std::move below, which leaves t empty.
      transports[k] = t.get();
      StageboxDeviceCollaborators dc;
      dc.log = &log.log();
      dc.stop_wait = &stop_wait;
      return std::make_unique<StageboxDevice>(k, ids, std::move(t), dc);
    };
    c.config_path = config_path();
    c.steady_ns = [this] { return now.load(); };
    c.bridge_peers = [this]() -> std::optional<std::vector<BeaconPeer>> {
      if (!bridge_exists) return std::nullopt;
      return bridge_peers;
    };
    c.log = &log.log();
    registry = std::make_unique<StageboxRegistry>(&kHost, std::move(c));
  }
  // Gives a path only. Until a test saves a configuration there, the registry finds no file and
  // works with the defaults.
  std::string config_path() const { return dir.file("driver_config.json"); }
  // Counts a notification only if it is for object 1, the plug-in itself, and carries exactly the
  // device list and owned objects, in that order. Changes announced on a device object are passed
  // over, as is a list sent with one address or three.
  size_t device_list_notifications() const {
    size_t n = 0;
    for (const auto& note : notifications()) {
      if (note.object != 1 || note.addresses.size() != 2) continue;
      if (note.addresses[0].mSelector == kAudioPlugInPropertyDeviceList &&
          note.addresses[1].mSelector == kAudioObjectPropertyOwnedObjects)
        ++n;
    }
    return n;
  }
};

// device_uid() hands over a reference that the caller releases. The UID has to fit in 127 bytes of
// UTF-8 plus the terminator.
std::string uid_of(StageboxDevice* d) {
  CFStringRef s = d->device_uid();
  char buffer[128] = {};
  CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(s);
  return buffer;
}

// Slot 0 exists before any box is known, with an empty node name that node_names() also lists. Its
// ID block is 10 to 14, so 14 finds the device while 9 and 15 fall outside. Index 4 is past the
// last slot and gives null.
TEST(StageboxRegistry, SlotZeroHoldsTheFirstDeviceFromTheStart) {
  RegistryRig rig;
  StageboxDevice* d = rig.registry->device_at(0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->index(), 0u);
  EXPECT_EQ(d->ids().device, 10u);
  EXPECT_EQ(d->ids().mute, 14u);
  EXPECT_EQ(d->host(), &kHost);
  EXPECT_EQ(d->node(), "");
  EXPECT_EQ(rig.registry->device_for_object(14), d);
  EXPECT_EQ(rig.registry->device_for_object(15), nullptr);
  EXPECT_EQ(rig.registry->device_for_object(9), nullptr);
  EXPECT_EQ(rig.registry->device_at(4), nullptr);
  EXPECT_EQ(rig.registry->node_names(), std::vector<std::string>{""});
}

// Blocks are five IDs wide and start at 10, so slot k's device has ID 10 + 5k: 15 for slot 1 and
// 25 for slot 3. The first box reuses the device already in slot 0 instead of creating one.
TEST(StageboxRegistry, BoxesTakeSlotZeroFirstThenTheUnusedSlotsUntilNoIdBlockIsLeft) {
  RegistryRig rig;
  StageboxDevice* a = rig.registry->create_for_node("a");
  EXPECT_EQ(a, rig.registry->device_at(0));
  EXPECT_EQ(uid_of(a), std::string(kStageboxUidPrefix) + "a");
  EXPECT_EQ(rig.transports[0]->settings().node, "a");

  StageboxDevice* b = rig.registry->create_for_node("b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b, rig.registry->device_at(1));
  EXPECT_EQ(b->ids().device, 15u);
  EXPECT_EQ(b->host(), &kHost);
  EXPECT_EQ(b->node(), "b");
  // A node that already has a device gets the same one back and uses up no further slot.
  EXPECT_EQ(rig.registry->create_for_node("b"), b);
  EXPECT_NE(rig.registry->create_for_node("c"), nullptr);
  StageboxDevice* d = rig.registry->create_for_node("d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ids().device, 25u);
  // All four blocks are taken, so a fifth name gets null. The empty name is refused as well, since
  // it is what an unassigned slot 0 reports.
  EXPECT_EQ(rig.registry->create_for_node("e"), nullptr);
  EXPECT_EQ(rig.registry->create_for_node(""), nullptr);

  EXPECT_EQ(rig.registry->find_by_node("c"), rig.registry->device_at(2));
  EXPECT_EQ(rig.registry->find_by_node("e"), nullptr);
  EXPECT_EQ(rig.registry->node_names(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(StageboxRegistry, RemovingANodeUnassignsSlotZeroAndWithdrawsOtherDevicesForGood) {
  RegistryRig rig;
  StageboxDevice* first = rig.registry->create_for_node("a");
  StageboxDevice* second = rig.registry->create_for_node("b");
  // IO is running on the second device, so its withdrawal has something to stop.
  ASSERT_EQ(second->start_client(1), kAudioHardwareNoError);
  test::FakeLinkedStageboxTransport* second_transport = rig.transports[1];

  EXPECT_TRUE(rig.registry->remove_node("a"));
  EXPECT_EQ(rig.registry->device_at(0), first);
  EXPECT_EQ(first->node(), "");
  // Unassigning clears the node but not the UID, which keeps the last node's name.
  EXPECT_EQ(uid_of(first), std::string(kStageboxUidPrefix) + "a");

  EXPECT_TRUE(rig.registry->remove_node("b"));
  EXPECT_EQ(rig.registry->device_at(1), nullptr);
  EXPECT_EQ(rig.registry->device_for_object(15), nullptr);
  // The withdrawn device was stopped with its transport; it stays readable by late lock-free readers.
  EXPECT_FALSE(second->io_running());
  // The second device's transport can still be queried here because withdrawal keeps the device,
  // and the transport it owns, alive.
  EXPECT_EQ(second_transport->count("set_claim 0"), 1u);
  EXPECT_EQ(second_transport->count("stop"), 1u);
  EXPECT_FALSE(rig.registry->remove_node("b"));
  // Slot 0 has an empty node name at this point, yet removing the empty name must not match it.
  EXPECT_FALSE(rig.registry->remove_node(""));

  EXPECT_EQ(rig.registry->create_for_node("f"), first);  // slot 0 is free again
  EXPECT_NE(rig.registry->create_for_node("g"), nullptr);  // slot 2
  EXPECT_NE(rig.registry->create_for_node("h"), nullptr);  // slot 3
  EXPECT_EQ(rig.registry->create_for_node("i"), nullptr);  // slot 1 is never given out again
  EXPECT_EQ(rig.registry->node_names(), (std::vector<std::string>{"f", "g", "h"}));
}

// Callers that looked a device up without the lock (the IO thread, a property call) keep using it
// while the main queue withdraws it; every read must still find a live device.
TEST(StageboxRegistryConcurrent, WithdrawnDevicesStayReadableByCallersThatStillHoldThem) {
  RegistryRig rig;
  ASSERT_NE(rig.registry->create_for_node("b"), nullptr);  // slot 1, IDs 15..19
  ASSERT_NE(rig.registry->create_for_node("c"), nullptr);  // slot 2, IDs 20..24
  ASSERT_EQ(rig.registry->device_at(1)->start_client(1), kAudioHardwareNoError);  // IO runs when it goes
  std::atomic<bool> done{false};
  // Shows the main thread that readers are at work. Relaxed order is enough, since no other data
  // is published through it.
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (uint32_t object : {15u, 20u}) {
    readers.emplace_back([&, object] {
      while (!done.load(std::memory_order_acquire)) {
        StageboxDevice* d = rig.registry->device_for_object(object);
        // Null is an expected answer once a device has been withdrawn. The reader then keeps
        // polling until done is set.
        if (d == nullptr) continue;
        // Hold the device across many reads, as a long IO cycle would.
        for (int i = 0; i < 200; ++i) {
          char name[64];
          d->copy_channel_name(true, 1, name, sizeof name);
          if (d->ids().device != object || d->rate() == 0 || name[0] == '\0') ADD_FAILURE() << "device " << object;
          (void)d->io_running();
          reads.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  while (reads.load() < 1000) std::this_thread::yield();
  // Removal starts only after 1000 reads, so it overlaps with readers that are already busy rather
  // than running before they begin.
  EXPECT_TRUE(rig.registry->remove_node("b"));
  EXPECT_TRUE(rig.registry->remove_node("c"));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // readers inside a device finish with it
  done.store(true, std::memory_order_release);
  // The readers capture the rig by reference, so they have to be joined before it goes out of
  // scope.
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(rig.registry->device_for_object(15), nullptr);
  EXPECT_EQ(rig.registry->device_for_object(20), nullptr);
}

TEST(StageboxRegistry, ScanCreatesDevicesForFreshBoxesAndAnnouncesTheDeviceList) {
  RegistryRig rig;
  // With the clock at 100 s, b was last heard at 94 s. An age of exactly 6 s still counts as
  // fresh, so both boxes get a device, and one notification covers the two.
  rig.bridge_peers = {box("a", "10.0.0.1", rig.now - 1 * kS), box("b", "10.0.0.2", rig.now - 6 * kS)};
  rig.registry->scan();
  EXPECT_TRUE(rig.log.has("Stagebox: новое устройство для узла a"));
  EXPECT_TRUE(rig.log.has("Stagebox: новое устройство для узла b"));
  EXPECT_EQ(rig.registry->node_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(rig.device_list_notifications(), 1u);

  rig.registry->scan();  // nothing new
  EXPECT_EQ(rig.device_list_notifications(), 1u);
}

TEST(StageboxRegistry, FifthBoxGetsTheNoMoreIdBlocksLineAtEveryScan) {
  RegistryRig rig;
  // The five boxes share one address; their names alone tell them apart.
  for (const char* n : {"a", "b", "c", "d", "e"}) rig.bridge_peers.push_back(box(n, "10.0.0.1", rig.now));
  rig.registry->scan();
  EXPECT_EQ(rig.registry->node_names(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(rig.log.has("Stagebox: узел e — блоков ID больше нет (kMaxStageboxDevices)"));
  // The first scan already logged the line, so only lines added after this point can show that it
  // was repeated.
  const size_t before = rig.log.lines().size();
  rig.registry->scan();
  const auto lines = rig.log.lines();
  ASSERT_GT(lines.size(), before);
  bool again = false;
  for (size_t i = before; i < lines.size(); ++i)
    again |= lines[i] == "Stagebox: узел e — блоков ID больше нет (kMaxStageboxDevices)" ||
             lines[i].find("last message repeated") != std::string::npos;
  // Either form will do: the line itself, or the log's notice that it folded a repeated message.
  EXPECT_TRUE(again);
}

TEST(StageboxRegistry, BoxUnheardForMoreThanSixSecondsIsRemoved) {
  RegistryRig rig;
  rig.bridge_peers = {box("a", "10.0.0.1", rig.now), box("b", "10.0.0.2", rig.now)};
  rig.registry->scan();
  rig.now += 2 * kS;
  // The clock now reads 102 s, which makes b 6 s and 1 ns old, just past the limit, while a is
  // refreshed and stays.
  rig.bridge_peers[1].last_seen = rig.now - 6 * kS - 1;
  rig.bridge_peers[0].last_seen = rig.now;
  rig.registry->scan();
  EXPECT_TRUE(rig.log.has("Stagebox: узел b пропал — устройство снято"));
  EXPECT_EQ(rig.registry->device_at(1), nullptr);
  EXPECT_EQ(rig.registry->node_names(), std::vector<std::string>{"a"});
  // One notification for the scan that created the devices and one for the scan that removed b.
  EXPECT_EQ(rig.device_list_notifications(), 2u);

  // The clock has not moved since a was last heard, so being absent from the list is enough to
  // lose a node, whatever its age.
  rig.bridge_peers.clear();
  rig.registry->scan();  // slot 0 is unassigned, not removed
  EXPECT_TRUE(rig.log.has("Stagebox: узел a пропал — устройство снято"));
  EXPECT_NE(rig.registry->device_at(0), nullptr);
  EXPECT_EQ(rig.registry->node_names(), std::vector<std::string>{""});
}

TEST(StageboxRegistry, BridgeWithoutPeersCreatesAndRemovesNothing) {
  RegistryRig rig;
  // The bridge exists but its list is empty. A box heard by the transport alone must then create
  // nothing.
  rig.transports[0]->set_peers({box("a", "10.0.0.1", rig.now)});
  rig.registry->scan();
  EXPECT_EQ(rig.registry->node_names(), std::vector<std::string>{""});
  EXPECT_EQ(rig.device_list_notifications(), 0u);
}

// Here the bridge callback gives nullopt instead of an empty list, so the peers of slot 0's
// transport stand in for the bridge's and both boxes get devices.
TEST(StageboxRegistry, WithoutABridgeTheFirstTransportsBeaconIsHeard) {
  RegistryRig rig;
  rig.bridge_exists = false;
  rig.transports[0]->set_peers({box("a", "10.0.0.1", rig.now), box("b", "10.0.0.2", rig.now)});
  rig.registry->scan();
  EXPECT_EQ(rig.registry->node_names(), (std::vector<std::string>{"a", "b"}));
}

TEST(StageboxRegistry, ConfigurationIsReloadedOnFirstScanAndWhenTheFileChanges) {
  RegistryRig rig;
  test::FakeLinkedStageboxTransport& t = *rig.transports[0];
  rig.registry->scan();
  EXPECT_EQ(rig.log.count("Stagebox: порт из настроек — любой"), 1u);
  // The first scan applies the defaults even though no file exists: an empty interface name,
  // logged as any port. The next scan sees no change and leaves the transport alone.
  EXPECT_EQ(t.count("set_interface_name "), 1u);
  rig.registry->scan();
  EXPECT_EQ(t.count("set_interface_name "), 1u);

  DriverConfig config;
  config.stagebox_interface = "en5";
  ASSERT_TRUE(save_driver_config(config, rig.config_path()));
  rig.registry->scan();
  EXPECT_TRUE(rig.log.has("Stagebox: порт из настроек — en5"));
  EXPECT_EQ(t.count("set_interface_name en5"), 1u);
  rig.registry->scan();
  EXPECT_EQ(t.count("set_interface_name en5"), 1u);

  // Touched with the same content: a new modification time reloads.
  struct stat st{};
  ASSERT_EQ(stat(rig.config_path().c_str(), &st), 0);
  timespec times[2] = {st.st_atim, st.st_mtim};
  // The time is moved by hand, so the test needs no sleep and does not depend on how finely the
  // file system records times.
  times[1].tv_sec += 1;
  ASSERT_EQ(utimensat(AT_FDCWD, rig.config_path().c_str(), times, 0), 0);
  rig.registry->scan();
  EXPECT_EQ(t.count("set_interface_name en5"), 2u);

  ASSERT_EQ(std::remove(rig.config_path().c_str()), 0);
  rig.registry->scan();
  // Deleting the file is a change too and restores the empty name once. The calls so far are
  // empty, en5, en5, empty, so a result of 2 means that count() matches the whole text; a prefix
  // match would give 4.
  EXPECT_EQ(t.count("set_interface_name "), 2u);
  rig.registry->scan();
  EXPECT_EQ(t.count("set_interface_name "), 2u);
}

TEST(StageboxRegistry, ScanFollowsEachTransportsBoxAndWritesItsDumps) {
  RegistryRig rig;
  test::FakeLinkedStageboxTransport& t = *rig.transports[0];
  t.set_settings({"192.168.10.50", true, "", ""});
  // These are the transport's own peers; the bridge list stays empty, so the scan creates no
  // device. The address is taken from a, the second entry, not from the first one listed.
  t.set_peers({box("b", "10.0.0.2", rig.now), box("a", "10.0.0.1", rig.now)});
  t.queue_first_audio(12, ReturnState::Owner);
  const uint64_t publications = rig.registry->device_at(0)->telemetry_publications();
  rig.registry->scan();
  EXPECT_EQ(t.settings().box_address, "10.0.0.1");
  EXPECT_TRUE(rig.log.has("Stagebox#0: адрес коробки 10.0.0.1 (узел a) — из её маячка"));
  EXPECT_TRUE(rig.log.has("Stagebox#0 return: first datagram 12 ms after IO start (state at start: Owner)"));
  EXPECT_EQ(t.count("dump_start_trace 0"), 1u);
  EXPECT_EQ(t.count("dump_events 0"), 1u);
  // One scan publishes the telemetry exactly once.
  EXPECT_EQ(rig.registry->device_at(0)->telemetry_publications(), publications + 1);
}

TEST(StageboxRegistry, StoppedTransportsAreStartedWithoutAClaimUnlessIoRuns) {
  RegistryRig rig;
  test::FakeLinkedStageboxTransport& t = *rig.transports[0];
  rig.registry->ensure_transports_running();
  // Without IO the claim is set to 0 before the start. A second call finds the transport running
  // and does not start it again.
  EXPECT_EQ(t.calls(), (std::vector<std::string>{"set_output_gain", "set_claim 0", "start 48000 256"}));
  rig.registry->ensure_transports_running();
  EXPECT_EQ(t.count("start 48000 256"), 1u);

  ASSERT_EQ(rig.registry->device_at(0)->start_client(3), kAudioHardwareNoError);
  // Imitates a transport that stopped while a client still has IO running, with a restart that
  // will fail.
  t.running.store(false);
  t.clear_calls();
  t.start_succeeds.store(false);
  rig.registry->ensure_transports_running();
  // With IO running, only the start is issued. Sending claim 0 here would withdraw the claim under
  // an active client.
  EXPECT_EQ(t.calls(), std::vector<std::string>{"start 48000 256"});
  rig.registry->scan();  // a failed start is tried again by the next scan
  EXPECT_EQ(t.count("start 48000 256"), 2u);
}

TEST(StageboxRegistry, TickChecksANewGeometryAndTakesTheStatistics) {
  RegistryRig rig;
  StageboxDevice* d = rig.registry->device_at(0);
  test::FakeLinkedStageboxTransport& t = *rig.transports[0];
  t.geometry_value.rate = 48000;
  t.generation.store(5);
  EXPECT_TRUE(d->geometry_check_due(5));
  // A first recorded signal is what makes the statistics due; the tick has to take them, or the
  // check after it would still find them waiting.
  d->write_first_signal().write(3, 256, 0.5f);
  EXPECT_TRUE(d->statistics_due());
  rig.registry->tick();
  EXPECT_FALSE(d->geometry_check_due(5));
  EXPECT_FALSE(d->statistics_due());
}

TEST(StageboxRegistry, MainQueueTimersDriveTheScanAndTheTick) {
  RegistryRig rig;
  platform::MainQueue queue(true);
  // The timers capture this raw pointer. The queue is declared after the rig and so is destroyed
  // before the registry.
  StageboxRegistry* r = rig.registry.get();
  queue.add_timer(2 * kS, 2 * kS, 200'000'000, [r] { r->scan(); });
  queue.add_timer(100'000'000, 100'000'000, 20'000'000, [r] { r->tick(); });
  rig.bridge_peers = {box("a", "10.0.0.1", rig.now)};
  StageboxDevice* d = rig.registry->device_at(0);
  d->write_first_signal().write(1, 64, 0.1f);
  // At 0.1 s the tick has fired but the scan has not, so the node list is still unassigned.
  queue.advance(100'000'000);
  EXPECT_FALSE(d->statistics_due());
  EXPECT_EQ(rig.registry->node_names(), std::vector<std::string>{""});
  // 0.1 s + 1.9 s reaches the scan's first run at 2 s. The queue's time is separate from rig.now,
  // which stays put and keeps the box fresh.
  queue.advance(1'900'000'000);
  EXPECT_EQ(rig.registry->node_names(), std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace kel::driver
