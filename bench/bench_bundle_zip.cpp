// links: kel_cli_bundle
// Writing a diagnostic bundle of a 24 MiB tree of logs and JSON (200 files) through the bundle
// writer, against `zip -r -6` and python3's zipfile (deflate, level 6) on the same tree in the
// same run (target: ours within 1.1x of zip's time). Counters: MiB_per_s (ours), zip_s,
// python_zipfile_s, x_zip (our time over zip's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_card_fixture.h"
#include "cli/bundle/bundle_zip_writer.h"

namespace {

// 200 files of about 120 KiB: driver-log-like lines and JSON documents, with varying numbers.
bool make_tree(const std::string& root) {
  std::filesystem::create_directories(root);
  // The fixed start value makes the number sequence repeat from run to run; the unsigned
  // arithmetic wraps modulo 2^32, so overflow is well defined.
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int f = 0; f < 200; ++f) {
    std::string text;
    // Files 0, 4, 8 and so on are JSON, which gives 50 documents and 150 logs.
    const bool json = f % 4 == 0;
    if (json) text = "{\n  \"samples\": [\n";
    // Stops at the first line that reaches 122880 bytes, so a file exceeds 120 KiB by less than
    // one line, plus the JSON ending.
    while (text.size() < 120 * 1024) {
      char line[256];
      if (json) {
        std::snprintf(line, sizeof line, "    {\"seq\": %u, \"headroom_us\": %u, \"queued_frames\": %u, \"kind\": %u},\n",
                      next() % 1000000, next() % 5000, next() % 1024, next() % 8);
      } else {
        std::snprintf(line, sizeof line,
                      "[2026-11-26T14:03:%02u.%03u+0100 mono=%u ep=3 seq=%u] Stagebox#0 [Event] t=%u kind=rx_pause "
                      "value=%u\n",
                      next() % 60, next() % 1000, next(), next() % 100000, next() % 100000, next() % 500);
      }
      text += line;
    }
    // Each sample line ends with a comma, so an empty object has to close the array for the
    // document to parse.
    if (json) text += "    {}\n  ]\n}\n";
    const std::string path = root + "/" + (json ? "doc_" : "log_") + std::to_string(f) + (json ? ".json" : ".log");
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    std::fclose(out);
    if (!ok) return false;
  }
  return true;
}

void BM_BundleTreeVsZip(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const std::string tree = dir.file("tree");
  // ok() is tested first because without a scratch folder the tree path would be "/tree", at the
  // root of the file system.
  if (!dir.ok() || !make_tree(tree)) {
    state.SkipWithError("could not make the tree");
    return;
  }
  double ours_s = 0, zip_s = 0, python_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!kel::cli::write_bundle_zip("{}", {{"tree", tree}}, dir.file("ours.zip"), {})) {
      state.SkipWithError("the bundle was not written");
      return;
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Only the bundle writer's time is reported for the iteration; the two reference tools run in
    // the same pass but stay out of it.
    state.SetIterationTime(s);
    ours_s += s;
    // zip updates an archive that already exists, so the old one is removed to make every pass
    // start from nothing.
    std::filesystem::remove(dir.file("zip.zip"));
    const double z = kel::bench::card_bench_run_tool({"zip", "-r", "-6", "-q", dir.file("zip.zip"), tree}, {}, {});
    const double p = kel::bench::card_bench_run_tool(
        {"python3", "-c",
         "import os, sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:\n"
         "    for d, _, fs in os.walk(sys.argv[2]):\n"
         "        for f in fs: z.write(os.path.join(d, f))\n",
         dir.file("python.zip"), tree},
        {}, {});
    // A negative time means the tool failed, so it must be caught before it enters the sums.
    if (z < 0 || p < 0) {
      state.SkipWithError("zip or python3 failed");
      return;
    }
    zip_s += z;
    python_s += p;
  }
  const double n = double(state.iterations());
  // One pass handles 200 * 120 / 1024 = 23.4375 MiB; if it took 0.5 s, this gives 46.875.
  state.counters["MiB_per_s"] = 200.0 * 120.0 / 1024.0 * n / ours_s;
  state.counters["zip_s"] = zip_s / n;
  state.counters["python_zipfile_s"] = python_s / n;
  // Both sums cover the same passes, so the count cancels out: 0.9 s against 1.0 s gives 0.9, and
  // below 1 ours is faster.
  state.counters["x_zip"] = ours_s / zip_s;
}
BENCHMARK(BM_BundleTreeVsZip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
