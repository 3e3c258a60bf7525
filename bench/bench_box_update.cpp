// links: kel_panel_flash kel_test_support
// The box update of a 200 MiB release (KEL_BENCH_PAYLOAD_MIB changes it) to a box that holds
// nothing, through the panel's update job against kel-box-shell under sshd in the peer namespace,
// against the same files unpacked sent by `tar -cf - ... | ssh root@10.77.0.2 discard` (the box's
// "discard" reads its input to the end), in one run. Counters: ours_MiB_per_s, pipe_MiB_per_s and
// x_pipe, ours over the pipe (target >= 0.8), and build_ms, the part of ours spent building the
// payload. Ours also holds the "manifest" round trip that precedes the payload, a whole ssh
// connection of its own. Needs root and the peer namespace:
//   tests/netns-run build/bench/bench_box_update
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_box_rig.h"
#include "bench/bench_card_fixture.h"
#include "panel/flash/box_ssh_argv.h"
#include "panel/flash/box_update_job.h"
#include "panel/flash/flash_platform.h"
#include "panel/flash/flash_state.h"
#include "panel/flash/image_jobs.h"
#include "panel/flash/process_runner.h"
#include "tests/support/box_ssh_rig.h"

namespace {

namespace flash = kel::driver::flash;
using UpdateBenchClock = std::chrono::steady_clock;

// Runs job as the flash job and waits for its end; its message, or its error after "error: ".
std::string run_flash_job(const std::string& kind, std::function<void()> job) {
  flash::FlashState& s = flash::flash_state();
  auto idle = [&s] {
    std::lock_guard<std::mutex> lock(s.mutex);
    return !s.running;
  };
  if (!flash::start_job(kind, std::move(job))) return "error: not started";
  while (!idle()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.error.empty() ? s.message : "error: " + s.error;
}

// tar writing into a pipe that ssh reads; the seconds both took, negative when either failed.
double tar_through_ssh(const std::vector<std::string>& tar, const std::vector<std::string>& ssh) {
  const auto start = UpdateBenchClock::now();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -1;
  const pid_t writer = kel::bench::box_bench_spawn(tar, -1, pipe_fds[1]);
  const pid_t reader = kel::bench::box_bench_spawn(ssh, pipe_fds[0], -1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  const bool wrote = writer > 0 && kel::bench::box_bench_exit_status(writer) == 0;
  const bool read = reader > 0 && kel::bench::box_bench_exit_status(reader) == 0;
  if (!wrote || !read) return -1;
  return std::chrono::duration<double>(UpdateBenchClock::now() - start).count();
}

void BM_BoxUpdateVsTarOverSsh(benchmark::State& state) {
  kel::test::PeerNamespace peer;
  const std::string reason = kel::bench::box_rig_unavailable(peer);
  if (!reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_PAYLOAD_MIB", 200);
  std::vector<std::string> paths;
  if (!dir.ok() || !kel::bench::card_bench_make_release(dir, mib, paths)) {
    state.SkipWithError("could not make the release");
    return;
  }
  std::filesystem::create_directories(dir.file("rig"));
  std::filesystem::create_directories(dir.file("tmp"));
  kel::test::BoxSshRig rig(peer, dir.file("rig"), kel::bench::box_shell_path());
  std::string error;
  if (!rig.start({}, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  flash::Platform platform;
  platform.ssh_path = "/usr/bin/ssh";
  platform.update_key_path = [key = rig.update_key()] { return key; };
  platform.temp_dir = dir.file("tmp");
  flash::set_platform(platform);
  std::string end = run_flash_job("pick", [image = dir.file("card.img")] { flash::inspect_image(image); });
  if (end != "image_ok" && end != "image_unlabeled") {  // the benchmark's release names no version
    state.SkipWithError(("the image did not load: " + end).c_str());
    return;
  }
  const std::vector<std::string> ssh = flash::box_ssh_argv(kel::test::BoxSshRig::kBoxIp, "discard", &error);
  const std::vector<std::string> tar = {"tar", "-cf", "-", "-C", dir.file("src"), ".kel-release", "boot", "apks",
                                        "stagebox.apkovl.tar.gz"};
  // One untimed round of each enrols the host key and brings the image and the files into the caches.
  if (ssh.empty() || tar_through_ssh(tar, ssh) < 0 ||
      (end = run_flash_job("box", [] { flash::write_box(kel::test::BoxSshRig::kBoxIp); })) != "box_written") {
    state.SkipWithError(("the box did not take the release: " + end + " " + error).c_str());
    return;
  }
  double ours_s = 0, pipe_s = 0, build_s = 0;
  for (auto _ : state) {
    std::error_code ec;
    std::filesystem::remove_all(rig.state_dir() + "/files", ec);  // the box holds nothing again
    auto start = UpdateBenchClock::now();
    // The tap times the payload build: from its first byte to its last.
    auto first = std::make_shared<UpdateBenchClock::time_point>(), last = std::make_shared<UpdateBenchClock::time_point>();
    flash::BoxUpdateLimits limits;
    limits.payload_tap = [first, last](const uint8_t* data, size_t len, const flash::PayloadSink& next) {
      if (*first == UpdateBenchClock::time_point{}) *first = UpdateBenchClock::now();
      const bool ok = next(data, len);
      *last = UpdateBenchClock::now();
      return ok;
    };
    end = run_flash_job("box", [limits] { flash::write_box(kel::test::BoxSshRig::kBoxIp, limits); });
    build_s += std::chrono::duration<double>(*last - *first).count();
    const double ours = std::chrono::duration<double>(UpdateBenchClock::now() - start).count();
    const double ref = tar_through_ssh(tar, ssh);
    if (end != "box_written" || ref < 0) {
      state.SkipWithError(("the update or the pipe failed: " + end).c_str());
      return;
    }
    state.SetIterationTime(ours);
    ours_s += ours;
    pipe_s += ref;
  }
  const double total_mib = double(paths.size() * kel::bench::kCardBenchFileMib) * double(state.iterations());
  state.counters["ours_MiB_per_s"] = total_mib / ours_s;
  state.counters["pipe_MiB_per_s"] = total_mib / pipe_s;
  state.counters["x_pipe"] = pipe_s / ours_s;
  state.counters["build_ms"] = build_s * 1000 / double(state.iterations());
}
BENCHMARK(BM_BoxUpdateVsTarOverSsh)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
