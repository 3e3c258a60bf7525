// links: kel_panel_flash kel_test_support
// One box command round trip ("reboot" against kel-box-shell under sshd in the peer namespace)
// through the panel's process runner, against the same ssh command line started by the benchmark
// itself with a bare posix_spawn and waitpid, in one run. Reports ours_ms, ssh_ms and x_ssh, the
// runner's time over the bare one's (target <= 1.2). Needs root and the peer namespace:
//   tests/netns-run build/bench/bench_box_ssh_command
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_box_rig.h"
#include "panel/flash/box_ssh_argv.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/process_runner.h"
#include "tests/support/box_ssh_rig.h"

namespace {

using BoxBenchClock = std::chrono::steady_clock;

double ms_since(BoxBenchClock::time_point start) {
  return std::chrono::duration<double, std::milli>(BoxBenchClock::now() - start).count();
}

// The reference: the argument vector started and waited for with nothing around it.
int bare_spawn(const std::vector<std::string>& args) {
  const pid_t pid = kel::bench::box_bench_spawn(args);
  return pid < 0 ? -1 : kel::bench::box_bench_exit_status(pid);
}

void BM_BoxCommandRoundTrip(benchmark::State& state) {
  kel::test::PeerNamespace peer;
  const std::string reason = kel::bench::box_rig_unavailable(peer);
  if (!reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  const char* tmp_env = std::getenv("KEL_TMP_DIR");
  std::string templ = std::string(tmp_env && *tmp_env ? tmp_env : "/tmp") + "/kel-bench-ssh-XXXXXX";
  if (!::mkdtemp(templ.data())) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string dir = templ;
  ::mkdir((dir + "/rig").c_str(), 0700);
  kel::test::BoxSshRig rig(peer, dir + "/rig", kel::bench::box_shell_path());
  std::string error;
  if (!rig.start({}, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  kel::driver::flash::Platform platform;
  platform.ssh_path = "/usr/bin/ssh";
  platform.update_key_path = [key = rig.update_key()] { return key; };
  platform.temp_dir = dir;
  kel::driver::flash::set_platform(platform);
  const std::vector<std::string> argv =
      kel::driver::flash::box_ssh_argv(kel::test::BoxSshRig::kBoxIp, "reboot", &error);
  // The first contact enrols the host key; it is not measured.
  if (argv.empty() || kel::driver::flash::run_process(argv, "", dir + "/out") != 0) {
    state.SkipWithError(("the box did not answer: " + error).c_str());
    return;
  }
  double ours_ms = 0, ssh_ms = 0;
  int rounds = 0;
  for (auto _ : state) {
    auto start = BoxBenchClock::now();
    const int ours = kel::driver::flash::run_process(argv, "", dir + "/out");
    ours_ms += ms_since(start);
    start = BoxBenchClock::now();
    const int bare = bare_spawn(argv);
    ssh_ms += ms_since(start);
    ++rounds;
    if (ours != 0 || bare != 0) {
      const std::string why = "a round trip failed: runner " + std::to_string(ours) + ", bare " + std::to_string(bare);
      state.SkipWithError(why.c_str());
      return;
    }
  }
  state.counters["ours_ms"] = ours_ms / rounds;
  state.counters["ssh_ms"] = ssh_ms / rounds;
  state.counters["x_ssh"] = ours_ms / ssh_ms;
}

}  // namespace

BENCHMARK(BM_BoxCommandRoundTrip)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
