/*
 * Checks the life of a stagebox device: what it reports when fresh, how client starts and stops
 * turn IO on and off, and what its callbacks and periodic reports write to the log. Most tests go
 * through DeviceRig, call the device as a host would, then compare the ordered call list of the
 * fake transport, the captured log and the counters. The stop delay runs on a fake wait, so time
 * passes only when a test calls advance. Since a delayed stop ends on another thread, tests first
 * wait for the wait to be registered, then advance it, then poll the device state.
 */
#include "driver/stagebox/stagebox_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/config/driver_config.h"
#include "platform/cf/cf_types.h"
#include "tests/driver/stagebox/device_rig.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

using test::DeviceRig;

// Consumes the reference it is given: the string is released here, so pass only a string the
// caller owns, and pass it once. A null string becomes "<null>", which makes a failed comparison
// readable instead of crashing.
std::string text_of(CFStringRef s) {
  if (!s) return "<null>";
  char buffer[256] = {};
  CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8);
  CFRelease(s);
  return buffer;
}

// Keeps the claim calls in the order they were made, so a test can compare the take and release
// sequence while ignoring the other transport calls. rfind with position 0 matches only at the
// start of the text.
std::vector<std::string> claim_calls(const test::FakeStageboxTransport& t) {
  std::vector<std::string> out;
  for (const auto& c : t.calls())
    if (c.rfind("set_claim", 0) == 0) out.push_back(c);
  return out;
}

// Object ids depend on the slot: slot 1 has its device at 15 and its mute at 19. Channel names
// count from 1, and a number past the 18 inputs or 14 outputs still gets a generic name, as 19 and
// 15 show, while channel 1 has a name of its own.
TEST(StageboxDevice, FreshDeviceHasTheDefaultIdentityAndFormat) {
  DeviceRig rig(DeviceRig::Kind::kLinked, 1);
  StageboxDevice& d = *rig.device;
  EXPECT_EQ(text_of(d.device_name()), "Kelvane Audio Stagebox (MOTU UltraLite-mk3)");
  EXPECT_EQ(text_of(d.device_uid()), std::string(kStageboxUidPrefix) + "motu");
  EXPECT_EQ(text_of(d.model_uid()), "MOTU-UltraLite-mk3");
  EXPECT_EQ(d.index(), 1u);
  EXPECT_EQ(d.ids().device, 15u);
  EXPECT_EQ(d.ids().mute, 19u);
  EXPECT_EQ(d.rate(), 48000u);
  EXPECT_EQ(d.nominal_rate(), 48000.0);
  EXPECT_EQ(d.buffer_frames(), 256u);
  EXPECT_EQ(d.inputs(), 18u);
  EXPECT_EQ(d.outputs(), 14u);
  EXPECT_FALSE(d.io_running());
  EXPECT_EQ(d.node(), "");
  EXPECT_EQ(d.input_name(19), "In 19");
  EXPECT_EQ(d.output_name(15), "Out 15");
  EXPECT_NE(d.input_name(1), "In 1");
  // The transport got the gain record and the callbacks, and was not started.
  EXPECT_EQ(rig.transport->gain.load(), &d.gain());
  EXPECT_TRUE(rig.linked->has_callbacks());
  EXPECT_FALSE(rig.transport->running.load());
  EXPECT_EQ(rig.transport->count("start 48000 256"), 0u);
}

// With no transport handed in, the device calls make_transport with values from the saved
// configuration. "auto" and an empty setting both give an empty address. The match is case
// sensitive, so "AUTO" is passed on as if it were an address.
TEST(StageboxDevice, TransportIsBuiltForTheConfiguredBoxAndTheDeviceLocalPort) {
  struct Case {
    const char* stagebox_ip;
    const char* expected_address;
  };
  const Case cases[] = {{"auto", ""}, {"", ""}, {"10.1.2.3", "10.1.2.3"}, {"AUTO", "AUTO"}};
  test::TempDir home;
  // HOME points to the temporary directory and XDG_CONFIG_HOME is unset, so that saving the
  // configuration does not touch the settings of the user who runs the tests.
  test::ScopedEnv home_env("HOME", home.path().c_str());
  test::ScopedEnv xdg_env("XDG_CONFIG_HOME", nullptr);
  for (const auto& c : cases) {
    DriverConfig config;
    config.stagebox_ip = c.stagebox_ip;
    ASSERT_TRUE(save_driver_config(config, ""));
    // Starts as a value no case expects: an empty address is a valid result here, so an empty
    // start value could not show that the factory ran.
    std::string address = "?";
    uint16_t box_port = 0;
    uint16_t local_port = 0;
    StageboxDeviceCollaborators collaborators;
    collaborators.make_transport = [&](const std::string& a, uint16_t bp, uint16_t lp) {
      address = a;
      box_port = bp;
      local_port = lp;
      // A factory that returns null is allowed; the device is then built without a transport.
      return std::unique_ptr<IStageboxTransport>();
    };
    test::CapturedLog log;
    collaborators.log = &log.log();
    StageboxDevice device(2, StageboxObjectIds::for_slot(2), nullptr, collaborators);
    EXPECT_EQ(address, c.expected_address) << c.stagebox_ip;
    EXPECT_EQ(box_port, 6138u);
    EXPECT_EQ(local_port, 6136u);
    EXPECT_EQ(device.transport(), nullptr);
  }
}

// One call to set_identity has to reach three places: the device's own node and UID, the settings
// of the link, and the transport through set_node.
TEST(StageboxDevice, IdentityWithANameSetsTheUidAndTheTransportNode) {
  DeviceRig rig;
  rig.device->set_identity("box-a");
  EXPECT_EQ(rig.device->node(), "box-a");
  EXPECT_EQ(text_of(rig.device->device_uid()), std::string(kStageboxUidPrefix) + "box-a");
  EXPECT_EQ(rig.linked->settings().node, "box-a");
  EXPECT_EQ(rig.transport->count("set_node box-a"), 1u);
}

// Clearing the name empties the node in the device and in the link, but the UID stays on "box-a".
// A UID that fell back here would make the host see a different device.
TEST(StageboxDevice, IdentityWithAnEmptyNameKeepsTheUid) {
  DeviceRig rig;
  rig.device->set_identity("box-a");
  rig.device->set_identity("");
  EXPECT_EQ(rig.device->node(), "");
  EXPECT_EQ(text_of(rig.device->device_uid()), std::string(kStageboxUidPrefix) + "box-a");
  EXPECT_EQ(rig.linked->settings().node, "");
}

TEST(StageboxDevice, FirstClientStartsIoInFull) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  EXPECT_TRUE(rig.device->io_running());
  EXPECT_EQ(rig.device->client_count(), 1u);
  EXPECT_EQ(rig.device->io_epoch(), 1u);
  EXPECT_EQ(rig.transport->last_packet_frames.load(), 64u);
  EXPECT_EQ(rig.transport->last_host_buffer_frames.load(), 256u);
  // The whole list is compared, so an added, missing or reordered call fails. The claim is taken
  // only after the transport has started, and the output gain is set before it.
  const std::vector<std::string> expected = {"set_output_gain",  "use_steady_transmit_clock", "start 48000 256",
                                             "set_claim 1",      "arm_start_trace",          "take_latency_mode_changed"};
  EXPECT_EQ(rig.transport->calls(), expected);
  EXPECT_TRUE(rig.log.has("StageboxDevice: start_io"));
  EXPECT_TRUE(rig.log.has("Stagebox#0 настройки замера: fw_margin_half_quanta=0 grow_only_below_ms=4"));
  EXPECT_EQ(rig.device->telemetry_publications(), 1u);
}

// A transport that runs already, for example one left running by an earlier stop, must not be
// started twice, yet the claim still has to be taken for the new IO session.
TEST(StageboxDevice, RunningTransportIsNotStartedAgain) {
  DeviceRig rig;
  rig.transport->running.store(true);
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  EXPECT_EQ(rig.transport->count("start 48000 256"), 0u);
  EXPECT_EQ(rig.transport->count("set_claim 1"), 1u);
}

// The second client joins the set without a new IO session: the epoch stays 1 and the transport
// sees neither another start nor another claim.
TEST(StageboxDevice, SecondClientOnlyLogsThatIoRunsAlready) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  ASSERT_EQ(rig.device->start_client(8), kAudioHardwareNoError);
  EXPECT_TRUE(rig.log.has("StageboxDevice: start_client (client=8, active=2, already running)"));
  EXPECT_EQ(rig.transport->count("start 48000 256"), 1u);
  EXPECT_EQ(rig.transport->count("set_claim 1"), 1u);
  EXPECT_EQ(rig.device->io_epoch(), 1u);
}

// A refused start returns an error but leaves the client in the set. As IO is still off, each
// later client tries the transport again, so clients 7 and 8 make two attempts, and client 9
// succeeds with three clients counted.
TEST(StageboxDevice, TransportThatCannotStartRefusesIoAndKeepsTheClient) {
  DeviceRig rig;
  rig.transport->start_succeeds.store(false);
  rig.transport->set_error("bind(*:6134) failed");
  EXPECT_EQ(rig.device->start_client(7), kAudioHardwareNotRunningError);
  EXPECT_FALSE(rig.device->io_running());
  EXPECT_EQ(rig.device->client_count(), 1u);
  EXPECT_TRUE(rig.log.has("StageboxDevice: start_io ОТКАЗАНО — bind(*:6134) failed"));
  EXPECT_EQ(rig.transport->count("set_claim 1"), 0u);

  // With no error text from the transport, the log line falls back to a fixed reason.
  rig.transport->set_error("");
  EXPECT_EQ(rig.device->start_client(8), kAudioHardwareNotRunningError);
  EXPECT_TRUE(rig.log.has("StageboxDevice: start_io ОТКАЗАНО — транспорт не запустился"));
  EXPECT_EQ(rig.transport->count("start 48000 256"), 2u);

  rig.transport->start_succeeds.store(true);
  EXPECT_EQ(rig.device->start_client(9), kAudioHardwareNoError);
  EXPECT_TRUE(rig.device->io_running());
  EXPECT_EQ(rig.device->client_count(), 3u);
}

// An unknown client id must not disturb the others: the set keeps its one client, the transport
// gets no call and no delayed stop is scheduled.
TEST(StageboxDevice, StoppingAClientThatNeverStartedOnlyLogsTheRemainingCount) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  rig.transport->clear_calls();
  rig.device->stop_client(99);
  EXPECT_TRUE(rig.log.has("StageboxDevice: stop_client (client=99, remaining=1)"));
  EXPECT_TRUE(rig.device->io_running());
  EXPECT_TRUE(rig.transport->calls().empty());
  EXPECT_EQ(rig.stop_wait.waits(), 0u);
}

// The last stop has two halves. The dumps and the claim release happen inside stop_client, while
// IO itself ends on another thread once kStopDelayNs has passed.
TEST(StageboxDevice, LastClientReleasesTheClaimAtOnceAndStopsIoAfterTheDelay) {
  DeviceRig rig;
  rig.transport->dump_lines = {"line one"};
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  rig.transport->clear_calls();

  rig.device->stop_client(7);
  EXPECT_TRUE(rig.log.has("StageboxDevice: stop_client (client=7, remaining=0)"));
  // What the last cycles wrote leaves before the dumps, the release and the last publication.
  const std::vector<std::string> dumps = {"send_written_output", "dump_start_trace 0", "dump_events 0",
                                          "set_claim 0"};
  EXPECT_EQ(rig.transport->calls(), dumps);
  EXPECT_TRUE(rig.log.has("trace: line one"));
  EXPECT_TRUE(rig.log.has("events: line one"));
  EXPECT_TRUE(rig.device->io_running());  // inside the 1.5 s window

  // The delay must be registered before the fake clock moves, otherwise the advance could come
  // before there is a wait to count it.
  ASSERT_TRUE(rig.stop_wait.waits_reach(1));
  // One nanosecond short of the delay. The short real sleep gives the stop thread a chance to end
  // IO too early, which the next check would catch.
  rig.stop_wait.advance(StageboxDevice::kStopDelayNs - 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(rig.device->io_running());
  rig.stop_wait.advance(1);
  ASSERT_TRUE(rig.stop_wait.expirations_reach(1));
  // The expired wait only says that the delay is over. The thread still has to stop IO after it,
  // so the state is polled for about two seconds at most.
  for (int i = 0; i < 2000 && rig.device->io_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(rig.device->io_running());
  EXPECT_EQ(rig.log.count("StageboxDevice: stop_io"), 1u);
  // The dumps ran once, and the transport keeps running.
  EXPECT_EQ(rig.transport->calls(), dumps);
  EXPECT_TRUE(rig.transport->running.load());
}

// IO still runs when client 9 arrives, but the set was empty and the claim released, so this is a
// full start and not a join: the epoch goes from 1 to 2 and the claim is taken again.
TEST(StageboxDevice, ClientStartingInsideTheDelayCancelsTheStopAndRestartsIoInFull) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  rig.device->stop_client(7);
  ASSERT_TRUE(rig.stop_wait.waits_reach(1));

  ASSERT_EQ(rig.device->start_client(9), kAudioHardwareNoError);
  ASSERT_TRUE(rig.stop_wait.cancellations_reach(1));
  EXPECT_TRUE(rig.device->io_running());
  EXPECT_EQ(rig.device->io_epoch(), 2u);
  const std::vector<std::string> claims = {"set_claim 1", "set_claim 0", "set_claim 1"};
  EXPECT_EQ(claim_calls(*rig.transport), claims);
  EXPECT_EQ(rig.log.count("StageboxDevice: start_io"), 2u);

  // Ten delays pass at once. A stop that had survived its cancellation would end IO here, under
  // the new client.
  rig.stop_wait.advance(10 * StageboxDevice::kStopDelayNs);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(rig.device->io_running());
  EXPECT_EQ(rig.log.count("StageboxDevice: stop_io"), 0u);
  EXPECT_EQ(rig.stop_wait.expirations(), 0u);
}

// The claim is released once in all: stop_client did it for the last client, and force_stop must
// not repeat it.
TEST(StageboxDevice, ForcedStopEndsIoAndTheWaitingDelayedStop) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  ASSERT_EQ(rig.device->start_client(8), kAudioHardwareNoError);
  rig.device->stop_client(7);
  EXPECT_EQ(rig.stop_wait.waits(), 0u);  // a client remains: no delayed stop
  rig.device->stop_client(8);
  ASSERT_TRUE(rig.stop_wait.waits_reach(1));

  rig.device->force_stop();
  EXPECT_EQ(rig.stop_wait.cancellations(), 1u);  // joined before force_stop returned
  EXPECT_FALSE(rig.device->io_running());
  EXPECT_EQ(rig.device->client_count(), 0u);
  EXPECT_EQ(rig.log.count("StageboxDevice: stop_io"), 1u);
  EXPECT_EQ(rig.transport->count("set_claim 0"), 1u);
}

// Here no stop_client came first, so force_stop releases the claim itself. The transport is not
// stopped, as after a delayed stop.
TEST(StageboxDevice, ForcedStopWithClientsEmptiesTheSetAndReleasesTheClaim) {
  DeviceRig rig;
  ASSERT_EQ(rig.device->start_client(7), kAudioHardwareNoError);
  rig.device->force_stop();
  EXPECT_FALSE(rig.device->io_running());
  EXPECT_EQ(rig.device->client_count(), 0u);
  EXPECT_EQ(rig.transport->count("set_claim 0"), 1u);
  EXPECT_EQ(rig.transport->count("stop"), 0u);
}

// The fake clock is never advanced, so destruction can finish only by cancelling the wait. Only
// the device is reset; the rig keeps stop_wait alive so that its cancellation count can still be
// read.
TEST(StageboxDevice, DestructionWithAPendingStopDoesNotWaitForTheDelay) {
  auto rig = std::make_unique<DeviceRig>();
  ASSERT_EQ(rig->device->start_client(7), kAudioHardwareNoError);
  rig->device->stop_client(7);
  ASSERT_TRUE(rig->stop_wait.waits_reach(1));
  const auto begin = std::chrono::steady_clock::now();
  rig->device.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(rig->stop_wait.cancellations(), 1u);
}

// With no transport, IO still starts, runs and stops through the same delay. A read gives silence
// and counts as one underrun.
TEST(StageboxDevice, DeviceWithoutTransportRunsIoSilently) {
  DeviceRig rig(DeviceRig::Kind::kNone);
  EXPECT_EQ(rig.device->transport(), nullptr);
  EXPECT_EQ(rig.device->box_link(), nullptr);
  ASSERT_EQ(rig.device->start_client(3), kAudioHardwareNoError);
  EXPECT_TRUE(rig.device->io_running());
  float buffer[64 * 18];
  // Filled with ones so that the zeros afterwards prove that read_input wrote every sample.
  for (float& s : buffer) s = 1.0f;
  rig.device->read_input(buffer, 64, 0.0);
  for (float s : buffer) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(rig.device->underruns(), 1u);
  rig.device->write_mix(buffer, 64, 0.0);
  rig.device->stop_client(3);
  ASSERT_TRUE(rig.stop_wait.waits_reach(1));
  rig.stop_wait.advance(StageboxDevice::kStopDelayNs);
  for (int i = 0; i < 2000 && rig.device->io_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(rig.device->io_running());
}

// The leading number of the variable decides: "1yes" enables the recorders, "yes" and "0" do not.
// The variable is set before the rig is built and stays set through start_client.
TEST(StageboxDevice, FlightRecordersFollowTheEnvironmentAtIoStart) {
  struct Case {
    const char* value;
    size_t enabled;
  };
  const Case cases[] = {{nullptr, 0}, {"0", 0}, {"1", 1}, {"1yes", 1}, {"yes", 0}};
  for (const auto& c : cases) {
    test::ScopedEnv env("KEL_ENABLE_FLIGHT_RECORDERS", c.value);
    DeviceRig rig;
    ASSERT_EQ(rig.device->start_client(1), kAudioHardwareNoError);
    EXPECT_EQ(rig.transport->count("enable_flight_recorders"), c.enabled) << (c.value ? c.value : "unset");
  }
}

// Index 1 is expected to be the loopback interface "lo", as on Linux. Index 0 and an index that no
// interface has are both reported as unbound.
TEST(StageboxDevice, InterfaceBoundCallbackLogsTheInterfaceOrItsAbsence) {
  DeviceRig rig;
  rig.linked->fire_interface_bound(1);
  rig.linked->fire_interface_bound(0);
  rig.linked->fire_interface_bound(999999);
  EXPECT_TRUE(rig.log.has("Stagebox#0: сокет привязан к интерфейсу lo (1), где виден маячок коробки"));
  EXPECT_EQ(rig.log.count("Stagebox#0: сокет отвязан от интерфейса"), 1u);  // the second one folds
}

// Reporting consumes the queued arrival, so a second report without a new one logs nothing. The
// return state is the one stored with the arrival.
TEST(StageboxDevice, FirstAudioIsReportedOncePerArrival) {
  DeviceRig rig;
  rig.linked->queue_first_audio(42, ReturnState::Owner);
  rig.device->report_first_audio();
  rig.device->report_first_audio();
  rig.linked->queue_first_audio(7, ReturnState::Denied);
  rig.device->report_first_audio();
  rig.linked->queue_first_audio(9, ReturnState::Unknown);
  rig.device->report_first_audio();
  EXPECT_EQ(rig.log.count("Stagebox#0 return: first datagram 42 ms after IO start (state at start: Owner)"), 1u);
  EXPECT_TRUE(rig.log.has("Stagebox#0 return: first datagram 7 ms after IO start (state at start: Denied)"));
  EXPECT_TRUE(rig.log.has("Stagebox#0 return: first datagram 9 ms after IO start (state at start: Unknown)"));
}

TEST(StageboxDevice, BoxNamesInLogLinesHaveTheirControlCharactersEscaped) {
  DeviceRig rig;
  rig.linked->set_settings({"10.0.0.1", true, "", ""});
  kel::BeaconPeer peer;
  peer.name = "evil\nbox";
  peer.kind = 4;
  peer.ip = "10.0.0.9";
  // Equal to the time passed to follow_beacon, so the beacon has age zero and counts as current.
  peer.last_seen = 1'000'000'000;
  rig.linked->set_peers({peer});
  rig.device->follow_beacon(BeaconFollower{}, 1'000'000'000);
  EXPECT_TRUE(rig.log.has("Stagebox#0: адрес коробки 10.0.0.9 (узел evil\\nbox) — из её маячка"));
}

// The IO thread only notes that a generation changed; the check itself happens later in
// check_geometry, which records the generation and clears the flag. After the check with 3,
// generation 3 is settled and 4 is due.
TEST(StageboxDevice, GeometryGenerationNoticedOnTheIoThreadAsksForACheck) {
  DeviceRig rig;
  EXPECT_FALSE(rig.device->geometry_check_due(0));
  rig.device->notice_geometry_generation(0);
  EXPECT_FALSE(rig.device->geometry_check_due(0));
  rig.device->notice_geometry_generation(3);
  EXPECT_TRUE(rig.device->geometry_check_due(0));  // the recheck flag stands for the seen generation too
  StageboxGeometry g;
  // A rate is enough to make the geometry count. One with nothing set is ignored and would leave
  // generation 3 unseen.
  g.rate = 48000;
  rig.device->check_geometry(g, 3);
  EXPECT_FALSE(rig.device->geometry_check_due(3));
  EXPECT_TRUE(rig.device->geometry_check_due(4));
}

// Three clients start and stop while one thread does IO and another does the periodic reports, so
// starts, cancelled stops and expiring stops overlap in changing order. Only the end state is
// checked, because the order differs from run to run.
TEST(StageboxDevice, ConcurrentClientsIoAndPeriodicWorkEndCleanly) {
  DeviceRig rig;
  std::atomic<bool> done{false};
  std::thread io([&] {
    std::vector<float> in(256 * 18);
    std::vector<float> out(256 * 14);
    double t = 0.0;
    while (!done.load()) {
      rig.device->count_io_op();
      rig.device->read_input(in.data(), 256, t);
      rig.device->write_mix(out.data(), 256, t);
      t += 256.0;
    }
  });
  std::thread periodic([&] {
    while (!done.load()) {
      rig.device->report_statistics();
      rig.device->report_io_notices();
      rig.device->dump_diagnostics();
      // Each turn moves the clock by a third of the delay, so a pending stop expires after a few
      // turns unless a client starts first. Both outcomes can occur within one run.
      rig.stop_wait.advance(StageboxDevice::kStopDelayNs / 3);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> clients;
  for (uint32_t c = 0; c < 3; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < 200; ++i) {
        rig.device->start_client(c);
        if (i % 3 == 0) std::this_thread::yield();
        rig.device->stop_client(c);
      }
    });
  for (auto& c : clients) c.join();
  // Called while the IO and periodic threads still run, so the forced stop is also exercised
  // against reads, writes and reports in progress.
  rig.device->force_stop();
  done.store(true);
  io.join();
  periodic.join();
  EXPECT_FALSE(rig.device->io_running());
  EXPECT_EQ(rig.device->client_count(), 0u);
}

}  // namespace
}  // namespace kel::driver
