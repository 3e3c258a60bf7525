// links: kel_cli_bundle
// The bundle writer's archive cap on 3,000 incompressible 8 KiB files (over 15 MiB): the drops
// are those of one drop per attempt (pinned by the writer's unit test), made in at most 3 archive
// writes. Counters: archive_writes, s (seconds for the whole bundle).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "bench/bench_card_fixture.h"
#include "cli/bundle/bundle_zip_writer.h"

namespace {

void BM_BundleCapManySmallFiles(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  kel::cli::BundleSourceList sources;
  std::mt19937 gen(7);
  std::string data(8192, '\0');
  for (int i = 0; i < 3000 && dir.ok(); ++i) {
    for (char& c : data) c = static_cast<char>(gen() & 0xFF);
    const std::string path = dir.file("f" + std::to_string(i) + ".bin");
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) break;
    std::fwrite(data.data(), 1, data.size(), out);
    std::fclose(out);
    sources.push_back({"f" + std::to_string(i) + ".bin", path});
  }
  if (sources.size() != 3000) {
    state.SkipWithError("could not make the files");
    return;
  }
  size_t writes = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!kel::cli::write_bundle_zip("{}", sources, dir.file("out.zip"), {}, {}, &writes)) {
      state.SkipWithError("the bundle was not written");
      return;
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.counters["archive_writes"] = double(writes);
  state.counters["s"] = seconds;
  if (writes > 3) state.SkipWithError("more than 3 archive writes");
}
BENCHMARK(BM_BundleCapManySmallFiles)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
