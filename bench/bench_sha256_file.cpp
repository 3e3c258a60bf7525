// links: kel_panel_flash
// Hashing a 256 MiB file (KEL_BENCH_HASH_MIB changes it) through sha256_update in 1 MiB chunks
// read from the file, against `openssl dgst -sha256` and `sha256sum` on the same file in the same
// run (target: ours at >= 0.9x the faster). Counters: MiB_per_s (ours), openssl_MiB_per_s,
// sha256sum_MiB_per_s, x_faster_tool (ours over the faster tool).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "crypto/sha256.h"

namespace {

void BM_Sha256FileVsTools(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_HASH_MIB", 256);
  const std::string file = dir.file("payload.bin");
  if (!dir.ok() || !kel::bench::card_bench_make_image(file, mib)) {
    state.SkipWithError("could not make the file");
    return;
  }
  std::vector<uint8_t> buf(1 << 20);
  double ours_s = 0, openssl_s = 0, sum_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    kel::driver::flash::Sha256State sha;
    kel::driver::flash::sha256_init(sha);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) kel::driver::flash::sha256_update(sha, buf.data(), size_t(n));
    ::close(fd);
    const std::string digest = kel::driver::flash::sha256_final_hex(sha);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(digest.data());
    state.SetIterationTime(s);
    ours_s += s;
    const double o = kel::bench::card_bench_run_tool({"openssl", "dgst", "-sha256", file}, {}, {});
    const double h = kel::bench::card_bench_run_tool({"sha256sum", file}, {}, {});
    if (o < 0 || h < 0 || digest.size() != 64) {
      state.SkipWithError("a reference tool failed");
      return;
    }
    openssl_s += o;
    sum_s += h;
  }
  const double bytes = double(mib) * double(state.iterations());
  state.counters["MiB_per_s"] = bytes / ours_s;
  state.counters["openssl_MiB_per_s"] = bytes / openssl_s;
  state.counters["sha256sum_MiB_per_s"] = bytes / sum_s;
  state.counters["x_faster_tool"] = std::min(openssl_s, sum_s) / ours_s;
}
BENCHMARK(BM_Sha256FileVsTools)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
