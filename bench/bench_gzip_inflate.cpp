// links: kel_panel_flash
// Inflating a card image (512 MiB uncompressed; KEL_BENCH_IMAGE_MIB changes it) through the
// image reader, against `gzip -dc >/dev/null` on the same file in the same run (target: ours at
// >= 0.9x gzip's rate); `pigz -dc` is reported as well when installed. Counters: MiB_per_s (ours),
// gzip_MiB_per_s, pigz_MiB_per_s, x_gzip_dc (ours over gzip).
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "panel/flash/gzip_reader.h"

namespace {

void BM_InflateImageVsGzip(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_IMAGE_MIB", 512);
  const std::string raw = dir.file("card.img"), gz = dir.file("card.img.gz");
  if (!dir.ok() || !kel::bench::card_bench_make_image(raw, mib) ||
      kel::bench::card_bench_run_tool({"gzip", "-c", "-n"}, raw, gz) < 0) {
    state.SkipWithError("could not make the image (gzip missing?)");
    return;
  }
  std::vector<uint8_t> buf(1 << 20);
  double ours_s = 0, gzip_s = 0, pigz_s = 0;
  bool pigz = true;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    kel::driver::flash::GzipReader reader(gz);
    uint64_t total = 0;
    for (size_t n; (n = reader.read(buf.data(), buf.size())) > 0;) total += n;
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!reader.error.empty() || total != uint64_t(mib) << 20) {
      state.SkipWithError("the image did not decode");
      return;
    }
    state.SetIterationTime(s);
    ours_s += s;
    const double g = kel::bench::card_bench_run_tool({"gzip", "-dc", gz}, {}, {});
    if (g < 0) {
      state.SkipWithError("gzip -dc failed");
      return;
    }
    gzip_s += g;
    if (pigz) {
      const double p = kel::bench::card_bench_run_tool({"pigz", "-dc", gz}, {}, {});
      if (p < 0) pigz = false;
      else pigz_s += p;
    }
  }
  const double bytes = double(mib) * double(state.iterations());
  state.counters["MiB_per_s"] = bytes / ours_s;
  state.counters["gzip_MiB_per_s"] = bytes / gzip_s;
  if (pigz) state.counters["pigz_MiB_per_s"] = bytes / pigz_s;
  state.counters["x_gzip_dc"] = gzip_s / ours_s;
}
BENCHMARK(BM_InflateImageVsGzip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
