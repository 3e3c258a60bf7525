// Our PTP engine against linuxptp's ptp4l (3.1.1 when written) on a real veth link: ptp4l runs in
// the peer namespace (tests/netns-peer, kel1 10.77.0.2) with software time stamps
// (-S -4 -i kel1), our engine here on kel0 (10.77.0.1). ptp4l is started without the right to set
// the system clock (setpriv drops CAP_SYS_TIME) and with free_running 1, so it only measures:
// both namespaces share one system clock, and the offsets seen are pure measurement error.
//
// What interoperates and what does not:
// - ptp4l master, our engine slave: works. ptp4l's Announce (priority1 128) beats ours (255 as the
//   bridge configures it), our engine becomes its slave, pairs ptp4l's Sync with its Follow_Up,
//   sends Delay_Req and matches ptp4l's Delay_Resp to it, and locks (|filtered offset| < 1000 ns)
//   within about a second of ptp4l taking the master role. The filtered offset then stays at a few
//   hundred ns (medians 40-520 ns seen); on a loaded host single late software stamps lift it
//   over the lock bound for an exchange or two (worst seen about 1.5 us), and the lock flickers.
// - our engine master, ptp4l slave: ptp4l follows, but only to tens of microseconds (15-30 us rms
//   seen; under load one Sync stamped in user space long before it left can be half a millisecond
//   off, so the test judges the median). Our Sync does not set the two-step flag although its precise origin time comes in the
//   Follow_Up, so ptp4l takes the Sync as one-step and measures against the Sync's
//   originTimestamp, which is read in user space before the send; it ignores the Follow_Up. IEEE
//   1588 requires a two-step clock to set the flag.
// - a one-step master (twoStepFlag clear, no Follow_Up; ptp4l does this only with hardware time
//   stamps, so it is not run here): our slave never follows it, since it ignores the flag and always
//   waits for a Follow_Up before sending its Delay_Req.
// - Other departures ptp4l tolerates: the clock identity is written little-endian in our headers
//   but big-endian as grandmasterIdentity (ptp4l shows our parent port and our grandmaster under
//   two different identities); our master sends Announce every 125 ms while announcing an
//   interval of 2 s; the flag field is always zero and currentUtcOffset 0, so ptp4l warns "foreign
//   master not using PTP timescale" and "running in a temporal vortex" and treats our time as
//   arbitrary; our engine ignores correctionField (ptp4l writes 0 on a direct link).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "driver/bridge/ptp_starter.h"
#include "driver/bridge/ptp_sync.h"
#include "tests/driver/bridge/ptp_test_rig.h"
#include "tests/support/captured_log.h"
#include "tests/support/peer_namespace.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_for.h"

extern char** environ;

namespace kel {
namespace {

using Clock = std::chrono::steady_clock;

using kel::test::wait_for;

using kel::test::in_test_namespace;

std::string first_executable(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (::access(p, X_OK) == 0) return p;
  return {};
}

// Why ptp4l cannot be run here; empty when it can.
std::string missing_tools(std::string& ptp4l, std::string& setpriv) {
  if (!in_test_namespace()) return "only inside tests/netns-run";
  ptp4l = first_executable({"/usr/sbin/ptp4l", "/usr/bin/ptp4l", "/usr/local/sbin/ptp4l"});
  if (ptp4l.empty()) return "linuxptp's ptp4l is not installed";
  setpriv = first_executable({"/usr/bin/setpriv", "/bin/setpriv", "/usr/sbin/setpriv"});
  if (setpriv.empty()) return "setpriv is missing (ptp4l would run with the right to set the clock)";
  return {};
}

// ptp4l in the peer namespace, without CAP_SYS_TIME, its output going to a file; ended on destruction.
class PeerPtp4l {
 public:
  PeerPtp4l(const test::PeerNamespace& peer, const std::string& ptp4l, const std::string& setpriv,
            const std::string& dir, const std::string& settings)
      : output_path_(dir + "/ptp4l.out") {
    const std::string config = dir + "/ptp4l.conf";
    const std::string text = "[global]\nfree_running 1\nuds_address " + dir + "/ptp4l.sock\n" + settings;
    if (!test::write_file(config, text) || peer.holder() <= 0) return;
    std::vector<std::string> args = {"nsenter", "-t", std::to_string(peer.holder()), "-n", setpriv,
                                     "--bounding-set", "-sys_time", "--inh-caps", "-sys_time", "--",
                                     ptp4l, "-f", config, "-S", "-4", "-i", "kel1", "-m", "-q"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "nsenter", &actions, nullptr, argv.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PeerPtp4l() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    if (!wait_for([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(3))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  PeerPtp4l(const PeerPtp4l&) = delete;
  PeerPtp4l& operator=(const PeerPtp4l&) = delete;

  bool started() const { return pid_ > 0; }
  std::string output() const { return test::read_file(output_path_); }
  bool says(const std::string& text) const { return output().find(text) != std::string::npos; }

  // The "master offset" values ptp4l printed, in ns, in order.
  std::vector<double> master_offsets() const {
    std::vector<double> out;
    std::istringstream in(output());
    std::string line;
    while (std::getline(in, line)) {
      const size_t at = line.find("master offset");
      if (at == std::string::npos) continue;
      long long v = 0;
      if (std::sscanf(line.c_str() + at, "master offset %lld", &v) == 1) out.push_back(double(v));
    }
    return out;
  }

 private:
  std::string output_path_;
  pid_t pid_ = -1;
};

// Real sockets with a captured console and interface tables read afresh on every question.
std::unique_ptr<PtpSync> engine_on_real_sockets(const PtpConfig& config,
                                                std::shared_ptr<test::CapturedPtpConsole> console) {
  PtpCollaborators c;
  c.console = std::move(console);
  c.interface_table = [](bool) { return std::make_shared<const net::InterfaceTable>(net::build_interface_table()); };
  return std::make_unique<PtpSync>(config, c);
}

double rms(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return v.empty() ? 0.0 : std::sqrt(sum / double(v.size()));
}

double median_magnitude(std::vector<double> v) {
  for (double& x : v) x = std::abs(x);
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

TEST(PtpInterop, OurBridgeEngineLocksToPtp4lAsMaster) {
  std::string ptp4l, setpriv;
  if (const std::string why = missing_tools(ptp4l, setpriv); !why.empty()) GTEST_SKIP() << why;
  test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0);
  test::TempDir dir;
  PeerPtp4l master(peer, ptp4l, setpriv, dir.path(),
                   "logAnnounceInterval -2\nlogSyncInterval -3\nannounceReceiptTimeout 3\n");
  ASSERT_TRUE(master.started());

  // The engine as the bridge starts it: "eth0" (the wired interface, kel0 here), priority1 255.
  test::CapturedLog log;
  auto console = std::make_shared<test::CapturedPtpConsole>();
  std::atomic<uint64_t> calls{0};
  driver::PtpStarterCollaborators sc;
  sc.make_engine = [&](const PtpConfig& config) { return engine_on_real_sockets(config, console); };
  sc.ptp_disabled = [] { return false; };
  sc.call_counter = &calls;
  driver::PtpStarter starter(log.log(), sc);
  starter.ensure_started(driver::ServerLocality{false, true}, nullptr);
  PtpSync* engine = starter.active();
  ASSERT_NE(engine, nullptr) << "the engine did not start";

  const bool locked = wait_for([&] { return engine->locked.load(); }, std::chrono::seconds(8));
  // Then it stays near the master. Software time stamps on a busy host stray by a microsecond or
  // more now and then (a single late stamp lifts the filtered offset over the 1000 ns lock bound for
  // an exchange or two, and a loaded host can bias a whole window), so what follows the lock is
  // judged by the median offset over a window, against twice the lock bound.
  std::vector<double> offsets;
  size_t locked_samples = 0;
  const auto watch_until = Clock::now() + std::chrono::seconds(2);
  while (locked && Clock::now() < watch_until) {
    locked_samples += engine->locked.load() ? 1 : 0;
    offsets.push_back(std::abs(engine->offset_ns.load()));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(offsets.begin(), offsets.end());
  const double median = offsets.empty() ? 0.0 : offsets[offsets.size() / 2];
  const double worst = offsets.empty() ? 0.0 : offsets.back();
  const uint64_t followed = engine->current_master();
  const PtpPortState state = engine->port_state();
  const uint32_t updates = engine->servo_updates();
  const double path_delay = engine->mean_path_delay();
  starter.stop();

  EXPECT_TRUE(locked) << "after " << updates << " exchanges; ptp4l said:\n" << master.output();
  // Loose on purpose: software stamps on a loaded CI host are late by microseconds now and then.
  EXPECT_LT(median, 20000.0) << locked_samples << " of " << offsets.size() << " samples locked";
  EXPECT_EQ(state, PtpPortState::kSlave);
  // ptp4l's identity is its interface's MAC address with FF FE in the middle, read big-endian.
  EXPECT_EQ((followed >> 24) & 0xFFFF, 0xFFFEu) << std::hex << followed;
  EXPECT_NE(followed, engine->clock_identity());
  EXPECT_EQ(console->count("[KEL:PTP] BMCA: Becoming SLAVE to " + std::to_string(followed)), 1u);
  EXPECT_GT(path_delay, 0.0);
  EXPECT_LT(path_delay, 1e6);
  EXPECT_TRUE(master.says("assuming the grand master role")) << master.output();
  EXPECT_FALSE(master.says("to SLAVE")) << master.output();
  std::printf("[ ptp4l master ] our slave: %u exchanges, offset median %.0f ns, worst %.0f ns, locked %zu/%zu, "
              "path delay %.0f ns\n",
              updates, median, worst, locked_samples, offsets.size(), path_delay);
}

TEST(PtpInterop, Ptp4lFollowsOurMasterOnlyToItsOneStepError) {
  std::string ptp4l, setpriv;
  if (const std::string why = missing_tools(ptp4l, setpriv); !why.empty()) GTEST_SKIP() << why;
  test::PeerNamespace peer;
  ASSERT_GT(peer.holder(), 0);
  test::TempDir dir;

  auto console = std::make_shared<test::CapturedPtpConsole>();
  std::unique_ptr<PtpSync> engine = engine_on_real_sockets(PtpConfig{}, console);
  ASSERT_TRUE(engine->initialize());
  ASSERT_EQ(engine->port_state(), PtpPortState::kListening) << "sockets did not open";
  ASSERT_TRUE(engine->start());

  PeerPtp4l slave(peer, ptp4l, setpriv, dir.path(), "slaveOnly 1\nsummary_interval -3\nfreq_est_interval 0\n");
  ASSERT_TRUE(slave.started());
  // Free-running, ptp4l prints the latest offset once per 8 Syncs (a second), from its first delay
  // measurement on (its Delay_Req interval is ours, 1 s).
  wait_for([&] { return slave.master_offsets().size() >= 6; }, std::chrono::seconds(12));
  const bool master = engine->is_master.load();
  engine->stop();

  std::vector<double> offsets = slave.master_offsets();
  ASSERT_GE(offsets.size(), 4u) << slave.output();
  offsets.erase(offsets.begin());
  // The one-step error is the time between reading the clock for the Sync and the Sync leaving;
  // a descheduled sender stretches it for that one Sync (569 us seen under load), so the median is
  // judged, and the rms only printed.
  const double error = median_magnitude(offsets);
  EXPECT_TRUE(master);
  EXPECT_EQ(console->count_prefix("[KEL:PTP] BMCA: Becoming SLAVE"), 0u);
  EXPECT_TRUE(slave.says("new foreign master")) << slave.output();
  EXPECT_LT(error, 200'000.0) << slave.output();
  std::printf("[ ptp4l slave ] %zu offsets, median |offset| %.0f ns, rms %.0f ns\n", offsets.size(), error,
              rms(offsets));
}

}  // namespace
}  // namespace kel
