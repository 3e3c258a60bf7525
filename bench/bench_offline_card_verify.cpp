// links: kel_cli_bundle
// Checking a boot card folder whose release list names 256 MiB of files (KEL_BENCH_HASH_MIB
// changes it) against `sha256sum -c` on the same list in the same run, with `openssl dgst -sha256`
// over the same files shown beside (target: ours at >= 0.8x sha256sum). Counters: MiB_per_s
// (ours), sha256sum_MiB_per_s, openssl_MiB_per_s, x_sha256sum (ours over sha256sum).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "bench/bench_card_fixture.h"
#include "cli/bundle/offline_manifest_verification.h"
#include "common/fs/card_root.h"

namespace {

constexpr size_t kFiles = 8;

void BM_OfflineCardVerifyVsSha256sum(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  // The floor of 8 gives each file at least 1 MiB: a setting of 3 would otherwise divide down to
  // empty files.
  const size_t mib = std::max<size_t>(kFiles, kel::bench::card_bench_mib("KEL_BENCH_HASH_MIB", 256));
  const std::string card = dir.file("card");
  std::error_code ec;
  std::filesystem::create_directories(card + "/.kel-release", ec);
  std::filesystem::create_directories(card + "/boot", ec);
  // Two lists carry the same digests. The card's own uses paths relative to the card folder; the
  // other uses absolute ones, because sha256sum -c resolves names against its working directory.
  std::string list, absolute_list;
  std::vector<std::string> files;
  for (size_t i = 0; i < kFiles && dir.ok(); ++i) {
    const std::string rel = "boot/part-" + std::to_string(i) + ".bin";
    const std::string path = card + "/" + rel;
    const int fd = kel::bench::card_bench_make_image(path, mib / kFiles) ? ::open(path.c_str(), O_RDONLY) : -1;
    // Stopping early leaves fewer than kFiles entries, which the size check after the loop turns
    // into an error.
    if (fd < 0) break;
    const std::string digest = kel::cli::sha256_fd_hex(fd);
    ::close(fd);
    list += digest + "  " + rel + "\n";
    absolute_list += digest + "  " + path + "\n";
    files.push_back(path);
  }
  if (files.size() != kFiles) {
    state.SkipWithError("could not make the card");
    return;
  }
  // Each stream is a temporary, closed at the end of its statement, so both lists are written out
  // before anything reads them.
  std::ofstream(card + "/.kel-release/MANIFEST.sha256") << list;
  std::ofstream(dir.file("absolute.sha256")) << absolute_list;
  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  openssl.insert(openssl.end(), files.begin(), files.end());

  double ours_s = 0, sum_s = 0, openssl_s = 0;
  for (auto _ : state) {
    // Opening the card folder is part of the measured time, as the tools also open their files by
    // path.
    const auto start = std::chrono::steady_clock::now();
    kel::fs::CardRoot root;
    const bool opened = root.open(card, false);
    const auto check = kel::cli::check_offline_manifest(root);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The match count must be complete, otherwise a check that covered fewer files would pass as a
    // faster one.
    if (!opened || !check || check->matched != kFiles) {
      state.SkipWithError("the card did not verify");
      return;
    }
    state.SetIterationTime(s);
    ours_s += s;
    const double h = kel::bench::card_bench_run_tool({"sha256sum", "--quiet", "-c", dir.file("absolute.sha256")}, {}, {});
    const double o = kel::bench::card_bench_run_tool(openssl, {}, {});
    if (h < 0 || o < 0) {
      state.SkipWithError("a reference tool failed");
      return;
    }
    sum_s += h;
    openssl_s += o;
  }
  // Rounds down to what was really written: a setting of 100 makes eight files of 12 MiB, so 96 is
  // counted. The value is in MiB, as the counters need.
  const double bytes = double(mib / kFiles * kFiles) * double(state.iterations());
  state.counters["MiB_per_s"] = bytes / ours_s;
  state.counters["sha256sum_MiB_per_s"] = bytes / sum_s;
  state.counters["openssl_MiB_per_s"] = bytes / openssl_s;
  state.counters["x_sha256sum"] = sum_s / ours_s;
}
BENCHMARK(BM_OfflineCardVerifyVsSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
