// links: kel_cli_inspect kel_cli_bundle
// `inspect --json` end to end (open, read every entry, the evidence passes, the JSON report) on a
// bundle of about 4.8 MB and on an archive of 100,002 small entries, against
// `unzip -p archive >/dev/null` on the same archive in the same run (targets: ours within 1.5x of
// unzip on the bundle and within 2x on the many entries). Counters: unzip_s, x_unzip (our time over
// unzip's), zip_MiB, entries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "cli/bundle/bundle_zip_writer.h"
#include "cli/inspect/inspect_command.h"

namespace {

// A log of about bytes bytes in the plug-in's line form, two lines of three with a random payload.
bool write_log(const std::string& path, size_t bytes, unsigned seed) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::string text;
  uint64_t mono = 1000000;
  for (unsigned line = 0; text.size() < bytes; ++line) {
    mono += 1000 + next() % 5000;
    char head[160];
    std::snprintf(head, sizeof head, "[2026-11-26T14:03:%02u.%03u+0100 mono=%llu ep=3 seq=%u] ", line % 60,
                  line % 1000, static_cast<unsigned long long>(mono), line);
    text += head;
    if (line % 3 != 2) {
      for (int i = 0; i < 60; ++i) text += kAlphabet[(next() >> 16) % 64];
      text += "\n";
    } else {
      text += "Stagebox#0 [Event] kind=rx_pause value=" + std::to_string(next() % 500) + "\n";
    }
  }
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  std::fclose(out);
  return ok;
}

// Times `inspect --json archive` and `unzip -p archive`, iterations times.
void time_against_unzip(benchmark::State& state, const std::string& archive) {
  double ours_s = 0, unzip_s = 0;
  for (auto _ : state) {
    const char* argv[] = {"kel-driver-cli", "inspect", "--json", archive.c_str()};
    std::ostringstream out;
    std::ostringstream err;
    const auto start = std::chrono::steady_clock::now();
    const int code = kel::cli::run_inspect_command(4, argv, out, err);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
      state.SkipWithError("the archive did not open");
      return;
    }
    state.SetIterationTime(s);
    ours_s += s;
    const double u = kel::bench::card_bench_run_tool({"unzip", "-p", archive}, {}, "/dev/null");
    if (u < 0) {
      state.SkipWithError("unzip failed");
      return;
    }
    unzip_s += u;
  }
  const double n = double(state.iterations());
  state.counters["zip_MiB"] = double(std::filesystem::file_size(archive)) / (1024.0 * 1024.0);
  state.counters["unzip_s"] = unzip_s / n;
  state.counters["x_unzip"] = ours_s / unzip_s;
}

void BM_InspectJsonBundleVsUnzip(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  kel::cli::BundleSourceList sources;
  const std::string zip = dir.file("bundle.zip");
  bool made = dir.ok();
  for (int i = 0; made && i < 9; ++i) {
    const std::string path = dir.file("log_" + std::to_string(i));
    made = write_log(path, 1300 * 1024, 100u + unsigned(i));
    sources.push_back({i == 0 ? "KelvaneAudio.log" : "stagebox/box-1/2026-11-26/14-00-0" + std::to_string(i) +
                                                         "_ondemand/stagebox.log",
                       path});
  }
  if (!made || !kel::cli::write_bundle_zip("{\"shm_available\":false}", sources, zip, {})) {
    state.SkipWithError("could not make the bundle");
    return;
  }
  time_against_unzip(state, zip);
}
BENCHMARK(BM_InspectJsonBundleVsUnzip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_InspectJsonManyEntriesVsUnzip(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const std::string zip = dir.file("many.zip");
  const double made = kel::bench::card_bench_run_tool(
      {"python3", "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
       "    z.writestr('bundle_manifest.json', '{}')\n"
       "    z.writestr('driver_telemetry.json', '{}')\n"
       "    for i in range(100000): z.writestr('stagebox/box-%d/2026-11-26/00-00-00_ondemand/stagebox.log' % i, 'x %d\\n' % i)\n",
       zip},
      {}, {});
  if (!dir.ok() || made < 0) {
    state.SkipWithError("could not make the archive");
    return;
  }
  time_against_unzip(state, zip);
  state.counters["entries"] = 100002;
}
BENCHMARK(BM_InspectJsonManyEntriesVsUnzip)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
