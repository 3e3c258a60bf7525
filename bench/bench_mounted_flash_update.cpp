// links: kel_panel_flash
// The mounted-card update over 256 MiB of card files (KEL_BENCH_UPDATE_MIB changes it), in 16 MiB
// files: its compare pass on an up-to-date card against `sha256sum` of the same files, and its copy
// pass onto an empty card against `cp` of the same files followed by `sync`, in one run (target:
// ours at >= 0.8x each). Counters: compare_MiB_per_s, sha256sum_MiB_per_s, x_compare (ours over
// sha256sum), copy_MiB_per_s, cp_sync_MiB_per_s, x_copy (ours over cp + sync).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "crypto/sha256.h"
#include "panel/flash/mounted_flash_update.h"

namespace {

namespace fs = std::filesystem;
using kel::bench::card_bench_run_tool;

void BM_MountedUpdateVsTools(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_UPDATE_MIB", 256);
  std::vector<std::string> paths;
  kel::driver::flash::FatImage image;
  kel::driver::flash::ReleaseInfo release;
  std::string error;
  if (!dir.ok() || !kel::bench::card_bench_load_release(dir, mib, paths, image, release, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  // One untimed pass of each brings the image, the files and the tools into the caches.
  {
    kel::driver::flash::UpdateReport warm;
    fs::create_directories(dir.file("warm"));
    kel::driver::flash::update_mounted_flash(image, release, dir.file("warm"), nullptr, warm, &error);
    fs::remove_all(dir.file("warm"));
    card_bench_run_tool({"cp", "-r", dir.file("src"), dir.file("warm")}, {}, {});
    fs::remove_all(dir.file("warm"));
  }
  const uint64_t bytes = uint64_t(paths.size() * kel::bench::kCardBenchFileMib) << 20;
  double copy_s = 0, cp_s = 0, compare_s = 0, sum_s = 0;
  for (auto _ : state) {
    const std::string card = dir.file("card");
    fs::remove_all(card);
    fs::create_directories(card);
    kel::driver::flash::UpdateReport report;
    auto start = std::chrono::steady_clock::now();
    const bool copied = kel::driver::flash::update_mounted_flash(image, release, card, nullptr, report, &error);
    const double copy = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    const bool compared = kel::driver::flash::update_mounted_flash(image, release, card, nullptr, report, &error);
    const double compare = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!copied || !compared || !report.written.empty()) {
      state.SkipWithError(("update failed: " + error).c_str());
      return;
    }
    std::vector<std::string> sum = {"sha256sum"};
    for (const std::string& p : paths) sum.push_back(card + "/" + p);
    const double s = card_bench_run_tool(sum, {}, {});
    const std::string copy_dir = dir.file("cp");
    fs::remove_all(copy_dir);
    start = std::chrono::steady_clock::now();
    const double c = card_bench_run_tool({"cp", "-r", dir.file("src"), copy_dir}, {}, {});
    const double y = card_bench_run_tool({"sync"}, {}, {});
    const double cp_sync = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s < 0 || c < 0 || y < 0) {
      state.SkipWithError("a reference tool failed");
      return;
    }
    state.SetIterationTime(copy + compare);
    copy_s += copy;
    compare_s += compare;
    sum_s += s;
    cp_s += cp_sync;
  }
  const double total_mib = double(bytes >> 20) * double(state.iterations());
  state.counters["compare_MiB_per_s"] = total_mib / compare_s;
  state.counters["sha256sum_MiB_per_s"] = total_mib / sum_s;
  state.counters["x_compare"] = sum_s / compare_s;
  state.counters["copy_MiB_per_s"] = total_mib / copy_s;
  state.counters["cp_sync_MiB_per_s"] = total_mib / cp_s;
  state.counters["x_copy"] = cp_s / copy_s;
}
BENCHMARK(BM_MountedUpdateVsTools)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
