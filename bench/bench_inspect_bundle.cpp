// links: kel_cli_inspect kel_cli_bundle
// Inspecting a diagnostic bundle of about 15 MiB holding about 24 MiB of logs and JSON (the
// collector's budgets), written by the bundle writer, against `unzip -p bundle.zip >/dev/null` and
// python3's zipfile reading every entry, in the same run (target: ours within 1.5x of unzip).
// Counters: MiB_per_s (raw MiB inspected per second), zip_MiB, unzip_s, python_zipfile_s, x_unzip
// (our time over unzip's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "cli/bundle/bundle_zip_writer.h"
#include "cli/inspect/inspect_bundle.h"

namespace {

// A log of about `bytes` bytes in the plug-in's line form; two lines of three carry a random
// payload, which brings the archive near the collector's compressed budget.
bool write_log(const std::string& path, size_t bytes, unsigned seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::string text;
  text.reserve(bytes + 512);
  uint64_t mono = 1000000;
  for (unsigned line = 0; text.size() < bytes; ++line) {
    mono += 1000 + next() % 5000;
    char head[128];
    std::snprintf(head, sizeof head, "[2026-11-26T14:03:%02u.%03u+0100 mono=%llu ep=3 seq=%u] ", next() % 60,
                  next() % 1000, static_cast<unsigned long long>(mono), line);
    text += head;
    if (line % 3 == 0) {
      text += "Stagebox#0 [Event] t=" + std::to_string(mono) + " kind=rx_pause value=" + std::to_string(next() % 50);
    } else {
      text += "Stagebox#0 trace ";
      for (int i = 0; i < 560; ++i) text += kAlphabet[(next() >> 16) & 63];
    }
    text += '\n';
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && ok;
}

// The bundle's sources: driver logs at the root and box logs in report folders, about 23.5 MiB.
bool make_sources(const kel::bench::CardBenchDir& dir, kel::cli::BundleSourceList* sources) {
  const std::pair<std::string, size_t> files[] = {
      {"KelvaneAudio.log", 4000000},
      {"kelvane_driver.log", 4000000},
      {"driver_lifecycle.log", 1500000},
      {"stagebox/10.0.0.7/2026-11-26/14-00-00_ondemand/stagebox.log", 4000000},
      {"stagebox/10.0.0.7/2026-11-26/14-00-00_ondemand/dmesg.log", 3000000},
      {"stagebox/10.0.0.8/2026-11-26/14-00-00_ondemand/stagebox.log", 4000000},
      {"stagebox/10.0.0.8/2026-11-26/14-00-00_ondemand/dmesg.log", 3000000},
  };
  unsigned seed = 777;
  for (const auto& [name, bytes] : files) {
    const std::string path = dir.file("src_" + std::to_string(seed));
    if (!write_log(path, bytes, seed++)) return false;
    sources->push_back({name, path});
  }
  return true;
}

void BM_InspectBundleVsUnzip(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  kel::cli::BundleSourceList sources;
  const std::string zip = dir.file("bundle.zip");
  if (!dir.ok() || !make_sources(dir, &sources) ||
      !kel::cli::write_bundle_zip("{\"shm_available\":false}", sources, zip, {})) {
    state.SkipWithError("could not make the bundle");
    return;
  }
  double ours_s = 0, unzip_s = 0, python_s = 0;
  uint64_t raw_bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const kel::cli::BundleInspection r = kel::cli::inspect_bundle(zip);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!r.archive_opened || r.entries.size() < sources.size()) {
      state.SkipWithError("the bundle did not read back whole");
      return;
    }
    state.SetIterationTime(s);
    ours_s += s;
    const double u = kel::bench::card_bench_run_tool({"unzip", "-p", zip}, {}, "/dev/null");
    const double p = kel::bench::card_bench_run_tool(
        {"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[1]) as z:\n"
         "    for n in z.namelist(): z.read(n)\n",
         zip},
        {}, {});
    if (u < 0 || p < 0) {
      state.SkipWithError("unzip or python3 failed");
      return;
    }
    unzip_s += u;
    python_s += p;
  }
  for (const auto& [name, path] : sources) raw_bytes += std::filesystem::file_size(path);
  const double n = double(state.iterations());
  state.counters["MiB_per_s"] = double(raw_bytes) / (1024.0 * 1024.0) * n / ours_s;
  state.counters["zip_MiB"] = double(std::filesystem::file_size(zip)) / (1024.0 * 1024.0);
  state.counters["unzip_s"] = unzip_s / n;
  state.counters["python_zipfile_s"] = python_s / n;
  state.counters["x_unzip"] = ours_s / unzip_s;
}
BENCHMARK(BM_InspectBundleVsUnzip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
