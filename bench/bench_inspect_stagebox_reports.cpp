// links: kel_cli_inspect kel_cli_bundle
// Inspecting a bundle of 4,000 small stagebox report entries from 4 boxes (250 report folders a
// box, each with telemetry, error log, log and kernel log), written by the bundle writer, against
// `unzip -p bundle.zip >/dev/null` in the same run (target: ours within 2x of unzip).
// Counters: entries, unzip_s, x_unzip (our time over unzip's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_card_fixture.h"
#include "cli/bundle/bundle_zip_writer.h"
#include "cli/inspect/inspect_bundle.h"

namespace {

// Packs thousands of tiny report files into one zip and times the in-process inspection of it next
// to an unzip child run. The sources are generated and packed once, before the loop, so neither
// step is timed. Each pass then inspects the archive, checks the result and runs unzip on the same
// file, which exposes both sides to the same machine load. The source list serves twice: as the
// writer's input and as the least number of entries the inspection must return.
constexpr int kBoxes = 4;
constexpr int kFoldersPerBox = 250;

// The close comes first in the return so the file is closed even after a short write, and a flush
// that fails only at close still counts as failure.
bool write_text(const std::string& path, const std::string& text) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (!out) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  return std::fclose(out) == 0 && ok;
}

bool make_sources(const kel::bench::CardBenchDir& dir, kel::cli::BundleSourceList* sources) {
  int n = 0;
  for (int box = 0; box < kBoxes; ++box) {
    const std::string ip = "10.0.0." + std::to_string(box + 7);
    for (int folder = 0; folder < kFoldersPerBox; ++folder) {
      char when[64];
      // The folder index becomes day and hour and the box becomes the minute, so names stay unique
      // within a box: folder 249 of box 3 gives 2026-11-11/09-03-00_ondemand.
      std::snprintf(when, sizeof when, "2026-11-%02d/%02d-%02d-00_ondemand", 1 + folder / 24, folder % 24, box);
      const std::string base = "stagebox/stagebox-" + ip + "/" + when + "/";
      const std::string mono = std::to_string(1000000000ull + folder * 1000000ull);
      const std::pair<std::string, std::string> files[] = {
          {"sysinfo.json", "{\"ok\":true,\"node_id\":\"sb-" + std::to_string(box) +
                               "\",\"alsa_xruns\":1,\"packets_lost\":0,\"ber_errors\":0,\"link_flaps\":0}"},
          {"stagebox.err", "capture xruns_run=0\n"},
          {"stagebox.log", "[2026-11-26T14:00:00.000+0100 mono=" + mono + " ep=1 seq=1] [Tuning] depth 3\n"
                           "[2026-11-26T14:00:00.100+0100 mono=" + mono + "1 ep=1 seq=2] stream up\n"
                           "[2026-11-26T14:00:00.200+0100 mono=" + mono + "2 ep=1 seq=3] WARN late slice\n"},
          {"dmesg.log", "[  12.5] eth0: Link is Up - 1Gbps/Full\n[  13.0] snd: ok\n"},
      };
      for (const auto& [name, text] : files) {
        // On disk the files are flat, s0 to s3999, so no subfolders have to be created; the report
        // path exists only as the entry name.
        const std::string path = dir.file("s" + std::to_string(n++));
        if (!write_text(path, text)) return false;
        sources->push_back({base + name, path});
      }
    }
  }
  return true;
}

void BM_InspectStageboxReportsVsUnzip(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  kel::cli::BundleSourceList sources;
  const std::string zip = dir.file("bundle.zip");
  if (!dir.ok() || !make_sources(dir, &sources) ||
      !kel::cli::write_bundle_zip("{\"shm_available\":false}", sources, zip, {})) {
    state.SkipWithError("could not make the bundle");
    return;
  }
  double ours_s = 0, unzip_s = 0;
  size_t entries = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const kel::cli::BundleInspection r = kel::cli::inspect_bundle(zip);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Tested after the clock stops. More entries than sources are accepted, fewer are not, since a
    // partial read would look fast.
    if (!r.archive_opened || r.entries.size() < sources.size()) {
      state.SkipWithError("the bundle did not read back whole");
      return;
    }
    entries = r.entries.size();
    state.SetIterationTime(s);
    ours_s += s;
    const double u = kel::bench::card_bench_run_tool({"unzip", "-p", zip}, {}, "/dev/null");
    if (u < 0) {
      state.SkipWithError("unzip failed");
      return;
    }
    unzip_s += u;
  }
  const double n = double(state.iterations());
  state.counters["entries"] = double(entries);
  state.counters["unzip_s"] = unzip_s / n;
  state.counters["x_unzip"] = ours_s / unzip_s;
}
// The fixed count bounds the run, as the unzip time is not part of the manual time.
BENCHMARK(BM_InspectStageboxReportsVsUnzip)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
