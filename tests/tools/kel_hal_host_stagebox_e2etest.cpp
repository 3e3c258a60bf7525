// The plug-in's first stagebox device against a box on another host: kel-box-emu runs in the peer
// namespace (10.77.0.2, reached over the veth pair from 10.77.0.1 here) and announces itself on the
// LAN; the plug-in, loaded by kel-hal-host (or, where the device has to be watched after StopIO, by
// this test acting as the audio server), finds it by its beacon at the registry's first 2 s scan,
// claims it and streams to and from it, and releases it at StopIO.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/coreaudio/plugin_interface.h"
#include "tests/support/child_process.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kel::platform::four_cc;

constexpr const char* kBoxName = "box-e2e";
constexpr const char* kHostAddress = "10.77.0.1";  // this namespace's end of the veth pair

using kel::test::ChildProcess;

// How this test starts a tool: no standard input, this process's environment without the plug-in
// path and log file the test runner sets, plus extra_env.
kel::test::ChildSetup tool_setup(std::vector<std::string> extra_env = {}) {
  kel::test::ChildSetup s;
  s.extra_env = std::move(extra_env);
  s.dropped_env = {"KEL_PLUGIN_PATH", "KEL_DRIVER_LOG_FILE"};
  s.stdin_from_null = true;
  return s;
}

nlohmann::json read_json(const std::string& path) {
  try {
    return nlohmann::json::parse(kel::test::read_file(path));
  } catch (const std::exception&) {
    return nlohmann::json();
  }
}

// kel-box-emu in the peer namespace, reporting its counters every 100 ms.
class RemoteBox {
 public:
  RemoteBox(const kel::test::PeerNamespace& peer, const kel::test::TempDir& dir)
      : dir_(dir),
        child_(kel::test::in_namespace(peer.holder(), {KEL_BOX_EMU_PATH, "--name", kBoxName, "--json-out",
                                                       dir.file("box.json"), "--json-interval-ms", "100", "--tone",
                                                       "1000", "--quiet"}),
               dir.file("box.out"), dir.file("box.err"), tool_setup()) {}
  bool started() const { return child_.started(); }
  nlohmann::json report() const { return read_json(dir_.file("box.json")); }
  std::string err() const { return kel::test::read_file(dir_.file("box.err")); }
  // The last report, written as the emulator ends.
  nlohmann::json finish() {
    child_.terminate();
    child_.wait(5000ms);
    return report();
  }
  // Waits up to limit for a report that satisfies done; true when one came.
  template <class Pred>
  bool wait_for(Pred done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      const nlohmann::json j = report();
      if (j.is_object() && done(j)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  const kel::test::TempDir& dir_;
  ChildProcess child_;
};

// The owner the box reports while it is claimed, as "address:port"; empty when unowned.
std::string owner_of(const nlohmann::json& box) {
  if (!box.is_object() || !box.contains("owner") || box["owner"].value("state", 0) == 0) return "";
  return box["owner"].value("address", std::string()) + ":" + std::to_string(box["owner"].value("port", 0));
}

uint64_t counter(const nlohmann::json& box, const char* group, const char* name) {
  if (!box.is_object() || !box.contains(group) || !box[group].contains(name)) return 0;
  return box[group][name].get<uint64_t>();
}

// A UDP socket on 127.0.0.1:6132, where the plug-in sends its event datagrams.
class EventListener {
 public:
  EventListener() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sin.sin_port = htons(6132);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  }
  ~EventListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Every event waiting, parsed.
  std::vector<nlohmann::json> take() {
    std::vector<nlohmann::json> out;
    char buffer[2048];
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      try {
        out.push_back(nlohmann::json::parse(std::string(buffer, size_t(n))));
      } catch (const std::exception&) {
        out.push_back(nlohmann::json(std::string(buffer, size_t(n))));
      }
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

bool log_has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

// kel-hal-host runs the first device for 4.5 s with a tone on its outputs: the first 2 s until the
// registry's first scan finds the box by its beacon, then a little over 2 s of streaming.
TEST(KelHalHostStagebox, HostFindsTheBoxByItsBeaconClaimsItStreamsBothWaysAndReleasesItWhenDone) {
  kel::test::TempDir dir;
  kel::test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0) << "no peer namespace";
  EventListener events;
  ASSERT_TRUE(events.ok());
  RemoteBox box(peer, dir);
  ASSERT_TRUE(box.started());
  ASSERT_TRUE(box.wait_for([](const nlohmann::json& j) { return j.contains("counters"); }, 5000ms)) << box.err();

  ChildProcess host({KEL_HAL_HOST_PATH, "--plugin", KEL_DRIVER_SO, "--duration", "4.5", "--tone", "440", "--json",
                     "--quiet"},
                    dir.file("host.json"), dir.file("host.err"), tool_setup({"KEL_DRIVER_LOG_FILE=" + dir.file("driver.log")}));
  ASSERT_TRUE(host.started());
  std::string owner_seen;
  int host_code = -1;
  const auto deadline = Clock::now() + 30s;
  while (!host.ended(&host_code) && Clock::now() < deadline) {
    const std::string owner = owner_of(box.report());
    if (!owner.empty()) owner_seen = owner;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_EQ(host_code, 0) << kel::test::read_file(dir.file("host.err"));

  // The release went out when the host ended (its transport stopped while owning the box).
  EXPECT_TRUE(box.wait_for(
      [](const nlohmann::json& j) {
        return owner_of(j).empty() && counter(j, "counters", "releases_honoured") >= 1;
      },
      3000ms));
  const nlohmann::json b = box.finish();
  const nlohmann::json h = read_json(dir.file("host.json"));
  const std::string log = kel::test::read_file(dir.file("driver.log"));

  // The host ran IO and heard the box's capture tone on its inputs.
  ASSERT_TRUE(h.is_object()) << kel::test::read_file(dir.file("host.err"));
  EXPECT_EQ(h["run"]["start_io"]["ok"], true);
  EXPECT_EQ(h["run"]["stop_io"]["ok"], true);
  EXPECT_TRUE(h["errors"].empty()) << h["errors"];
  EXPECT_GT(h["io"]["cycles"].get<uint64_t>(), 600u);
  EXPECT_EQ(h["io"]["call_errors"], 0);
  EXPECT_GT(h["io"]["input_peak"].get<double>(), 0.01);

  // The box heard the beacon's choice: claimed by this host at its address toward the box, the
  // audio datagrams carried the host's tone, and the release came.
  EXPECT_EQ(owner_seen, std::string(kHostAddress) + ":6134");
  EXPECT_GE(counter(b, "counters", "claims"), 1u);
  EXPECT_GE(counter(b, "counters", "claims_granted"), 1u);
  EXPECT_EQ(counter(b, "counters", "claims_denied"), 0u);
  EXPECT_GE(counter(b, "counters", "releases_honoured"), 1u);
  EXPECT_GT(counter(b, "playback", "datagrams"), 0u);
  EXPECT_GT(counter(b, "playback", "blocks_complete"), 375u);  // more than a second of 64-frame blocks
  EXPECT_GT(counter(b, "playback", "nonsilent_blocks"), 0u);
  EXPECT_EQ(counter(b, "playback", "malformed"), 0u);
  EXPECT_EQ(counter(b, "playback", "channels"), 14u);
  EXPECT_EQ(counter(b, "playback", "sample_rate"), 48000u);
  EXPECT_TRUE(owner_of(b).empty());

  // The host decided that it owns the box by comparing the box's owner with its own address toward
  // the box (not loopback), and said so in its return event.
  bool owner_event = false;
  for (const nlohmann::json& e : events.take()) {
    if (!e.is_object() || e.value("event", "") != "stagebox_return") continue;
    if (e.value("state", "") == "owner") {
      owner_event = true;
      EXPECT_EQ(e.value("owner", "").rfind(std::string(kHostAddress) + ":6134 ", 0), 0u) << e;
      EXPECT_EQ(e.value("recv_port", 0), 6134);
    }
    EXPECT_NE(e.value("state", ""), "denied") << e;
  }
  EXPECT_TRUE(owner_event);

  EXPECT_TRUE(log_has(log, "Stagebox#0: адрес коробки 10.77.0.2 (узел box-e2e) — из её маячка")) << log;
  EXPECT_TRUE(log_has(log, "Stagebox#0: сокет привязан к интерфейсу kel0")) << log;
  EXPECT_TRUE(log_has(log, "Stagebox#0 StopIO: client=1")) << log;
}

// ---- The test as the audio server ----------------------------------------------------------------

using Factory = void* (*)(CFAllocatorRef, CFUUIDRef);

OSStatus ignore_properties_changed(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*) {
  return 0;
}
OSStatus ignore_configuration_change(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) { return 0; }

const AudioServerPlugInHostInterface kHost = {&ignore_properties_changed, nullptr, nullptr, nullptr,
                                              &ignore_configuration_change};

// The device's is-running property; 99 when it cannot be read.
uint32_t device_is_running(AudioServerPlugInDriverRef driver, AudioObjectID device) {
  const AudioObjectPropertyAddress a{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0};
  uint32_t value = 99, size = 0;
  if ((*driver)->GetPropertyData(driver, device, 0, &a, 0, nullptr, sizeof value, &size, &value) != 0) return 99;
  return value;
}

// What kel-hal-host cannot show, since it ends right after StopIO (and at the plug-in's exit the
// device stops and the transport sends its release at once): after the last client's StopIO the
// device keeps running for 1.5 s, and the release reaches the box when the claim's 2 s grace window
// after StopIO has passed. Here this test loads the plug-in itself as the audio server would, runs
// 2 s of paced IO cycles once the box has been claimed, stops IO and watches the device's is-running
// property and the box's owner.
TEST(KelHalHostStagebox, DeviceStopsOneAndAHalfSecondsAfterStopIoAndTheReleaseFollowsTheClaimGraceWindow) {
  kel::test::TempDir dir;
  kel::test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0) << "no peer namespace";
  RemoteBox box(peer, dir);
  ASSERT_TRUE(box.started());
  ::setenv("KEL_DRIVER_LOG_FILE", dir.file("driver.log").c_str(), 1);

  void* handle = ::dlopen(KEL_DRIVER_SO, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << ::dlerror();
  auto factory = reinterpret_cast<Factory>(::dlsym(handle, "KelvaneAudioDriverFactory"));
  ASSERT_NE(factory, nullptr);
  CFUUIDRef type = CFUUIDCreateFromUUIDBytes(nullptr, kAudioServerPlugInTypeUUIDBytes);
  auto driver = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, type));
  CFRelease(type);
  ASSERT_NE(driver, nullptr);
  ASSERT_EQ((*driver)->Initialize(driver, &kHost), 0);
  constexpr AudioObjectID kDevice = 10;
  constexpr UInt32 kClient = 1;
  AudioServerPlugInClientInfo client{};
  client.mClientID = kClient;
  client.mProcessID = ::getpid();
  client.mIsNativeEndian = 1;
  ASSERT_EQ((*driver)->AddDeviceClient(driver, kDevice, &client), 0);
  ASSERT_EQ((*driver)->StartIO(driver, kDevice, kClient), 0);
  EXPECT_EQ(device_is_running(driver, kDevice), 1u);

  // The IO thread: 256-frame cycles at 48 kHz, paced by the clock, until told to stop.
  std::atomic<bool> stop_cycles{false};
  std::atomic<uint64_t> cycles{0};
  std::thread io([&] {
    std::vector<float> in(256 * 18), out(256 * 14);
    AudioServerPlugInIOCycleInfo cycle{};
    cycle.mInputTime.mFlags = 1;
    cycle.mOutputTime.mFlags = 1;
    auto next = Clock::now();
    for (uint64_t n = 0; !stop_cycles.load(); ++n) {
      for (size_t f = 0; f < 256; ++f)
        for (size_t c = 0; c < 14; ++c) out[f * 14 + c] = 0.25f * std::sin(double(n * 256 + f) * 0.0576);
      cycle.mInputTime.mSampleTime = cycle.mOutputTime.mSampleTime = double(n * 256);
      (*driver)->DoIOOperation(driver, kDevice, 11, kClient, kAudioServerPlugInIOOperationReadInput, 256, &cycle,
                               in.data(), nullptr);
      (*driver)->DoIOOperation(driver, kDevice, 12, kClient, kAudioServerPlugInIOOperationWriteMix, 256, &cycle,
                               out.data(), nullptr);
      cycles.fetch_add(1);
      next += std::chrono::microseconds(5333);
      std::this_thread::sleep_until(next);
    }
  });

  // The box is found at the registry's first scan and claimed; then 2 s of streaming.
  const bool claimed = box.wait_for([](const nlohmann::json& j) { return !owner_of(j).empty(); }, 8000ms);
  EXPECT_TRUE(claimed) << box.err();
  std::this_thread::sleep_for(2s);
  const uint64_t playback_before_stop = counter(box.report(), "playback", "datagrams");
  const std::string owner = owner_of(box.report());
  stop_cycles.store(true);
  io.join();

  const auto stopped_at = Clock::now();
  ASSERT_EQ((*driver)->StopIO(driver, kDevice, kClient), 0);
  // Watch both ends: when the device stops running, and when the box reports no owner any more.
  double stop_seen_s = -1.0, release_seen_s = -1.0;
  const uint32_t running_at_first_look = device_is_running(driver, kDevice);
  while (Clock::now() - stopped_at < 5s && (stop_seen_s < 0 || release_seen_s < 0)) {
    const double t = std::chrono::duration<double>(Clock::now() - stopped_at).count();
    if (stop_seen_s < 0 && device_is_running(driver, kDevice) == 0) stop_seen_s = t;
    if (release_seen_s < 0) {
      const nlohmann::json j = box.report();
      if (j.is_object() && owner_of(j).empty()) release_seen_s = t;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*driver)->RemoveDeviceClient(driver, kDevice, &client), 0);
  (*driver)->Release(driver);
  const nlohmann::json b = box.finish();
  ::unsetenv("KEL_DRIVER_LOG_FILE");

  EXPECT_EQ(owner, std::string(kHostAddress) + ":6134");
  EXPECT_GT(cycles.load(), 600u);
  EXPECT_GT(playback_before_stop, 0u);
  EXPECT_GT(counter(b, "playback", "nonsilent_blocks"), 0u);
  EXPECT_EQ(running_at_first_look, 1u);
  // The device runs on for 1.5 s after the last StopIO; the claim, switched off at StopIO, is
  // renewed through its 2 s grace window and then released.
  EXPECT_GE(stop_seen_s, 1.4);
  EXPECT_LE(stop_seen_s, 2.5);
  EXPECT_GE(release_seen_s, 1.9);
  EXPECT_LE(release_seen_s, 3.0);
  EXPECT_GE(counter(b, "counters", "releases_honoured"), 1u);
  std::string log;
  for (int i = 0; i < 100 && !log_has(log, "StageboxDevice: stop_io"); ++i) {
    std::this_thread::sleep_for(20ms);
    log = kel::test::read_file(dir.file("driver.log"));
  }
  EXPECT_TRUE(log_has(log, "StageboxDevice: stop_io")) << log;
}

}  // namespace
