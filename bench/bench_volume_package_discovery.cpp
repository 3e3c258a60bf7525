// links: kel_panel_modules
// Module package discovery. BM_DiscoveryVsFind: list_volume_packages over a folder of 10,000
// regular files of which 100 are packages named *.kelmod (the other 9,900 are small text files,
// each opened for the layout probe) against `find DIR -maxdepth 1 -type f -iname '*.kelmod'`, in
// the same run (target: x_find >= 0.33, at most three times find's time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/bench_card_fixture.h"
#include "bench/bench_text_file.h"
#include "panel/modules/volume_package_discovery.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A small package archive made by tar: module.json and MANIFEST.sha256 (the layout the probe looks for).
bool make_package(const kel::bench::CardBenchDir& dir, const std::string& path) {
  const std::string tree = dir.file("tree");
  std::error_code ec;
  std::filesystem::create_directories(tree, ec);
  return !ec &&
         kel::bench::bench_write_text(tree + "/module.json", "{\"id\":\"org.example.bench\",\"version\":\"1.0.0\"}") &&
         kel::bench::bench_write_text(tree + "/MANIFEST.sha256", "") &&
         kel::bench::card_bench_run_tool(
             {"tar", "--format=ustar", "-cf", path, "-C", tree, "module.json", "MANIFEST.sha256"}, {}, {}) >= 0;
}

void BM_DiscoveryVsFind(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const std::string volume = dir.file("volume");
  std::error_code ec;
  std::filesystem::create_directories(volume, ec);
  const std::string package = dir.file("package.tar");
  bool ok = dir.ok() && !ec && make_package(dir, package);
  for (int i = 0; i < 10000 && ok; ++i) {
    char name[32];
    if (i % 100 == 0) {
      std::snprintf(name, sizeof name, "pkg-%05d.kelmod", i);
      std::filesystem::copy_file(package, volume + "/" + name, ec);
      ok = !ec;
    } else {
      std::snprintf(name, sizeof name, "notes-%05d.txt", i);
      ok = kel::bench::bench_write_text(volume + "/" + name, "a text file that is not a module package\n");
    }
  }
  if (!ok) {
    state.SkipWithError("could not build the folder");
    return;
  }
  double ours_s = 0, reference_s = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto found = kel::driver::modules::list_volume_packages(volume);
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    ours_s += s;
    const double find_s = kel::bench::card_bench_run_tool(
        {"find", volume, "-maxdepth", "1", "-type", "f", "-iname", "*.kelmod"}, {}, dir.file("find.txt"));
    if (found.size() != 64 || find_s < 0) {
      state.SkipWithError("discovery or find failed");
      return;
    }
    reference_s += find_s;
  }
  state.counters["x_find"] = reference_s / ours_s;
}
BENCHMARK(BM_DiscoveryVsFind)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
