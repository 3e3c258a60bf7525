// links: kel_panel_flash
// Writing and verifying a 256 MiB image (KEL_BENCH_WRITE_MIB changes it) into a file with the card
// writer, against `dd bs=1M oflag=direct conv=fsync` followed by `cmp` on the same data in the same
// run (target: ours at >= 0.8x). The writer is timed on the plain image (the IO path alone) and on
// its gzip form (what the panel writes). Counters: MiB_per_s (plain), gz_MiB_per_s,
// dd_cmp_MiB_per_s, x_dd_cmp (plain over dd + cmp).
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/bench_card_fixture.h"
#include "panel/flash/image_writer.h"

namespace {

void BM_WriteVerifyVsDdCmp(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_WRITE_MIB", 256);
  const std::string raw = dir.file("card.img"), gz = dir.file("card.img.gz");
  const std::string ours_out = dir.file("ours.out"), dd_out = dir.file("dd.out");
  if (!dir.ok() || !kel::bench::card_bench_make_image(raw, mib) ||
      kel::bench::card_bench_run_tool({"gzip", "-c", "-n"}, raw, gz) < 0) {
    state.SkipWithError("could not make the image");
    return;
  }
  double plain_s = 0, gz_s = 0, dd_s = 0;
  for (auto _ : state) {
    auto timed_write = [&](const std::string& image, double* total) {
      std::string error;
      const auto start = std::chrono::steady_clock::now();
      const bool ok = kel::driver::flash::write_image_to_device(image, ours_out, nullptr, &error);
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      *total += s;
      return ok ? s : -1.0;
    };
    const double s = timed_write(raw, &plain_s);
    if (s < 0 || timed_write(gz, &gz_s) < 0) {
      state.SkipWithError("the writer failed");
      return;
    }
    state.SetIterationTime(s);
    const double d = kel::bench::card_bench_run_tool(
        {"dd", "if=" + raw, "of=" + dd_out, "bs=1M", "oflag=direct", "conv=fsync"}, {}, {});
    const double c = kel::bench::card_bench_run_tool({"cmp", raw, dd_out}, {}, {});
    if (d < 0 || c < 0) {
      state.SkipWithError("dd or cmp failed");
      return;
    }
    dd_s += d + c;
  }
  const double bytes = double(mib) * double(state.iterations());
  state.counters["MiB_per_s"] = bytes / plain_s;
  state.counters["gz_MiB_per_s"] = bytes / gz_s;
  state.counters["dd_cmp_MiB_per_s"] = bytes / dd_s;
  state.counters["x_dd_cmp"] = dd_s / plain_s;
}
BENCHMARK(BM_WriteVerifyVsDdCmp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
