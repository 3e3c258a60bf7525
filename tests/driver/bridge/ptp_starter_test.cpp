/*
 * Runs PtpStarter with no network and no real time: the rig gives it a factory that builds each
 * PtpSync on fake sockets, and the test holds the clock, the off switch and the call counter. A
 * call to ensure_started brings a server locality and a callback for the clock line; switch and
 * locality decide whether the callback runs and whether an engine is started. Results are read
 * from the log, the number of engines made and two accessors: engine() gives the engine held,
 * active() gives it only while it runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/bridge/ptp_starter.h"
#include "driver/bridge/ptp_sync.h"
#include "tests/driver/bridge/ptp_test_rig.h"
#include "tests/support/captured_log.h"
#include "tests/support/temp_dir.h"

namespace kel::driver {
namespace {

const std::string kStarted = "[KelvaneBridge] PTP slave started — joined the clock domain";
const std::string kFailed = "[KelvaneBridge] PTP initialize() failed — node stays outside the clock domain";
const std::string kClockLine = "clock line";

// The log folds a message equal to the one before it into this line, so expected logs must allow
// for repeats.
const std::string kRepeated = "--- last message repeated 1 time ---";

// The flags read as local, then known. kUnknown differs from kRemote only in the second, which
// shows that "not local" alone does not start PTP.
constexpr ServerLocality kRemote{false, true};
constexpr ServerLocality kLocal{true, true};
constexpr ServerLocality kUnknown{false, false};

// A starter whose engines run on in-memory sockets, with the clocks, the switch and the call
// counter in the test's hands.
struct StarterRig {
  // The callbacks capture this, so a rig has to stay where it was built.
  StarterRig() {
    PtpStarterCollaborators c;
    c.make_engine = [this](const PtpConfig& config) {
      ++made;
      // This vector has no lock, so the factory must not run in two threads at once. The
      // concurrent test depends on the starter calling it a single time.
      configs.push_back(config);
      PtpCollaborators pc;
      pc.sockets = sockets;
      pc.console = console;
      // The engine's clocks stand still. They are separate from now, which moves only the
      // starter's retry timing.
      pc.steady_ns = [] { return uint64_t(5'000'000'000); };
      pc.wall_ns = [] { return int64_t(1'700'000'000'000'000'000); };
      pc.pick_interface = [] { return std::string("kel0"); };
      pc.interface_table = [](bool) { return std::make_shared<const net::InterfaceTable>(); };
      pc.process_id = 77;
      return std::make_unique<PtpSync>(config, pc);
    };
    c.ptp_disabled = [this] { return disabled.load(); };
    c.call_counter = &calls;
    c.steady_ns = [this] { return now.load(); };
    starter = std::make_unique<PtpStarter>(log.log(), c);
  }

  // The log's lines after its start banner.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto& line : log.lines())
      if (line.rfind("=== ", 0) != 0) out.push_back(line);
    return out;
  }

  void ensure(const ServerLocality& locality) {
    // The clock line goes to the same log as the starter's own messages, so a test can check their
    // order.
    starter->ensure_started(locality, [this] { log.log().logf("%s", kClockLine.c_str()); });
  }

  test::CapturedLog log;
  std::shared_ptr<test::FakePtpSocketLayer> sockets = std::make_shared<test::FakePtpSocketLayer>();
  std::shared_ptr<test::CapturedPtpConsole> console = std::make_shared<test::CapturedPtpConsole>();
  std::atomic<bool> disabled{false};
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> now{1'000'000'000};
  std::atomic<int> made{0};
  std::vector<PtpConfig> configs;
  // Declared last and therefore destroyed first, while the log, sockets and atomics used by its
  // callbacks still exist.
  std::unique_ptr<PtpStarter> starter;
};

TEST(PtpStarter, RemoteServerStartsOneEngineAsTheLowestPriorityClock) {
  StarterRig rig;
  rig.ensure(kRemote);
  PtpSync* engine = rig.starter->active();
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(rig.starter->engine(), engine);
  EXPECT_TRUE(engine->running());
  ASSERT_EQ(rig.made.load(), 1);

  const PtpConfig& c = rig.configs[0];
  EXPECT_EQ(c.interface, "eth0");
  EXPECT_EQ(c.group, "224.0.1.129");
  EXPECT_EQ(c.event_port, 319);
  EXPECT_EQ(c.general_port, 320);
  EXPECT_EQ(c.domain, 0u);
  EXPECT_EQ(c.log_announce_interval, 1);
  EXPECT_EQ(c.log_sync_interval, -3);
  EXPECT_EQ(c.priority1, 128);
  EXPECT_EQ(c.priority2, 128);

  // Made with priority1 128 (the identity's top byte), then set to 255 in both data sets.
  EXPECT_EQ(engine->clock_identity() >> 56, 0x80u);
  const PtpDataset own = engine->own_dataset();
  EXPECT_EQ(own.identity, engine->clock_identity());
  EXPECT_EQ(own.priority1, 255);
  EXPECT_EQ(own.clock_class, 248);
  EXPECT_EQ(own.clock_accuracy, 0xFE);
  EXPECT_EQ(own.variance, 0xFFFF);
  EXPECT_EQ(own.priority2, 128);
  EXPECT_EQ(own.steps_removed, 0);
  // Three announce intervals of 2^1 = 2 s each.
  EXPECT_EQ(engine->announce_timeout_ns(), 6'000'000'000ull);
  EXPECT_EQ(rig.sockets->ports(), (std::map<int, uint16_t>{{100, 319}, {101, 320}}));

  // Repeated calls on a running engine neither make another nor log anything; the next clock line
  // would be due at call 2001.
  for (int i = 0; i < 5; ++i) rig.ensure(kRemote);
  EXPECT_EQ(rig.made.load(), 1);
  EXPECT_EQ(rig.starter->active(), engine);
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{kClockLine, kStarted}));
}

TEST(PtpStarter, WhatTheLocalityAndTheSwitchLetThrough) {
  struct Case {
    const char* what;
    ServerLocality locality;
    bool disabled;
    std::vector<std::string> lines;
    uint64_t calls_counted;
    bool engine;
  };
  // Calls with an unknown address or with PTP disabled are dropped before they are counted. Local
  // ones are counted and may write the clock line, but stop short of an engine.
  const Case cases[] = {
      {"remote", kRemote, false, {kClockLine, kStarted}, 1, true},
      {"local: clock line, no PTP", kLocal, false, {kClockLine}, 1, false},
      {"unknown address: nothing", kUnknown, false, {}, 0, false},
      {"disabled: nothing", kRemote, true, {}, 0, false},
      {"disabled and local: nothing", kLocal, true, {}, 0, false},
  };
  for (const auto& c : cases) {
    StarterRig rig;
    rig.disabled = c.disabled;
    rig.ensure(c.locality);
    EXPECT_EQ(rig.logged(), c.lines) << c.what;
    EXPECT_EQ(rig.calls.load(), c.calls_counted) << c.what;
    EXPECT_EQ(rig.starter->active() != nullptr, c.engine) << c.what;
    EXPECT_EQ(rig.made.load(), c.engine ? 1 : 0) << c.what;
  }
}

TEST(PtpStarter, ClockLineComesWithTheFirstCallAndEvery2000thAfterIt) {
  StarterRig rig;
  std::vector<uint64_t> written_at;
  for (uint64_t call = 1; call <= 4001; ++call)
    rig.starter->ensure_started(kLocal, [&] { written_at.push_back(call); });
  // The line is due when the number of earlier calls is a multiple of 2000: 0, 2000 and 4000.
  EXPECT_EQ(written_at, (std::vector<uint64_t>{1, 2001, 4001}));
  EXPECT_EQ(rig.made.load(), 0);
}

TEST(PtpStarter, UnopenableSocketsLeaveNoEngineAndTheNextAttemptWaitsASecond) {
  StarterRig rig;
  rig.sockets->failing_ports = {320};
  rig.ensure(kRemote);
  EXPECT_EQ(rig.starter->active(), nullptr);
  EXPECT_EQ(rig.starter->engine(), nullptr);
  EXPECT_EQ(rig.made.load(), 1);
  EXPECT_EQ(rig.console->count("[KEL:PTP] Failed to create sockets, running freerun"), 1u);

  // One nanosecond short of the interval makes no attempt; the further 1 ns below reaches it
  // exactly, and that is enough.
  rig.now += PtpStarter::kRetryIntervalNs - 1;
  rig.ensure(kRemote);
  EXPECT_EQ(rig.made.load(), 1);

  rig.now += 1;
  rig.ensure(kRemote);
  EXPECT_EQ(rig.made.load(), 2);
  EXPECT_EQ(rig.starter->active(), nullptr);

  rig.sockets->failing_ports.clear();
  rig.now += PtpStarter::kRetryIntervalNs;
  rig.ensure(kRemote);
  EXPECT_EQ(rig.made.load(), 3);
  EXPECT_NE(rig.starter->active(), nullptr);
  // Two failures show as one line and its repeat mark. The early call in between left no trace, or
  // the repeat count would be higher.
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{kClockLine, kFailed, kRepeated, kStarted}));
}

TEST(PtpStarter, StopKeepsTheEngineAndTheNextCallStartsTheSameOneAgain) {
  StarterRig rig;
  rig.ensure(kRemote);
  PtpSync* engine = rig.starter->active();
  ASSERT_NE(engine, nullptr);
  rig.starter->stop();
  // Without a line in between, the second start message would be folded into a repeat mark.
  rig.log.log().logf("stopped");
  EXPECT_EQ(rig.starter->active(), nullptr);
  EXPECT_EQ(rig.starter->engine(), engine);
  EXPECT_FALSE(engine->running());
  EXPECT_EQ(engine->event_socket(), -1);

  // The clock has not moved since the first start, so a restart after stop() is not held back by
  // the retry interval.
  rig.ensure(kRemote);
  EXPECT_EQ(rig.starter->active(), engine);
  EXPECT_TRUE(engine->running());
  EXPECT_GE(engine->event_socket(), 0);
  EXPECT_EQ(rig.made.load(), 1);
  EXPECT_EQ(rig.logged(), (std::vector<std::string>{kClockLine, kStarted, "stopped", kStarted}));
  rig.starter->stop();
  rig.starter->stop();
}

TEST(PtpStarter, ConcurrentCallersMakeOneEngineAndCountEveryCall) {
  StarterRig rig;
  std::atomic<int> clock_lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) rig.starter->ensure_started(kRemote, [&] { ++clock_lines; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rig.made.load(), 1);
  EXPECT_EQ(rig.calls.load(), 4000u);
  // Calls 1 and 2001 out of 4000, whichever threads make them.
  EXPECT_EQ(clock_lines.load(), 2);
  EXPECT_EQ(rig.log.count(kStarted), 1u);
}

TEST(PtpStarter, OnlyAValueBeginningWithOneSwitchesPtpOff) {
  struct Case {
    const char* value;
    bool disables;
  };
  const Case cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"10", true}, {"1abc", true},
                        {"0", false}, {"true", false}, {" 1", false}, {"yes", false}};
  // A null value must not be streamed as text, hence the substitute.
  for (const auto& c : cases) EXPECT_EQ(PtpStarter::disables_ptp(c.value), c.disables) << (c.value ? c.value : "unset");
}

TEST(PtpStarter, TheEnvironmentSwitchIsReadOnceForTheProcess) {
  const bool first = PtpStarter::ptp_disabled();
  // An earlier test may already have caused the read, so the variable is set to the opposite of
  // whatever answer was found.
  test::ScopedEnv flip("KEL_DISABLE_PTP", first ? "0" : "1");
  EXPECT_EQ(PtpStarter::ptp_disabled(), first);
}

}  // namespace
}  // namespace kel::driver
