// links: kel_cli_bundle
// The whole `bundle` command (driver, journal, mixer-server and box sources, the report store, the
// archive) on a report store holding a 21 MiB tree of logs and JSON, against `zip -r -6` on the
// same tree in the same run (target: ours within 1.2x of zip). Run inside tests/netns-run: the
// command asks 127.0.0.1 for the driver and the mixer server. Counters: zip_s, x_zip (our time over
// zip's), tree_MiB.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/bench_card_fixture.h"
#include "bench/bench_sandbox_main.h"
#include "cli/bundle/bundle_command.h"

namespace {

// 180 files of about 120 KiB: driver-log-like lines and JSON documents with varying numbers.
bool make_tree(const std::string& root, uint64_t* bytes) {
  std::filesystem::create_directories(root);
  unsigned seed = 4242;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int f = 0; f < 180; ++f) {
    std::string text;
    const bool json = f % 4 == 0;
    if (json) text = "{\n  \"samples\": [\n";
    while (text.size() < 120 * 1024) {
      char line[256];
      if (json) {
        std::snprintf(line, sizeof line, "    {\"seq\": %u, \"headroom_us\": %u, \"queued_frames\": %u},\n",
                      next() % 1000000, next() % 5000, next() % 1024);
      } else {
        std::snprintf(line, sizeof line, "[2026-11-26T14:03:%02u.%03u mono=%u seq=%u] Stagebox#0 kind=rx_pause value=%u\n",
                      next() % 60, next() % 1000, next(), next() % 100000, next() % 500);
      }
      text += line;
    }
    if (json) text += "    {}\n  ]\n}\n";
    const std::string path = root + "/" + std::to_string(f / 20) + "/" + (json ? "sysinfo_" : "stagebox_") +
                             std::to_string(f) + (json ? ".json" : ".log");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    std::fclose(out);
    if (!ok) return false;
    *bytes += text.size();
  }
  return true;
}

void BM_BundleCommandVsZip(benchmark::State& state) {
  const std::string sandbox = kel::bench::sandbox_dir();
  const std::string home = sandbox + "/bench-home";
  std::filesystem::remove_all(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("KEL_DRIVER_SHM_PATH", (sandbox + "/no-page.shm").c_str(), 1);
  ::setenv("KEL_DRIVER_LOG_FILE", (sandbox + "/no-driver.log").c_str(), 1);
  const std::string store = home + "/Desktop/KelvaneAudio/stagebox";
  const std::string tree = store + "/box-1/" + [] {
    char day[16];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(day, sizeof day, "%Y-%m-%d", &utc);
    return std::string(day);
  }();
  uint64_t bytes = 0;
  kel::bench::CardBenchDir dir;
  if (!dir.ok() || !make_tree(tree, &bytes)) {
    state.SkipWithError("could not make the tree");
    return;
  }
  double ours_s = 0, zip_s = 0;
  for (auto _ : state) {
    const std::string out_zip = dir.file("ours.zip");
    const std::string args[] = {"kel-driver-cli", "bundle", "--out", out_zip};
    const char* argv[] = {args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str()};
    std::ostringstream line;
    const auto start = std::chrono::steady_clock::now();
    const int code = kel::cli::run_bundle_command(4, argv, line);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (code != 0) {
      state.SkipWithError(("the bundle was not written: " + line.str()).c_str());
      return;
    }
    state.SetIterationTime(s);
    ours_s += s;
    std::filesystem::remove(dir.file("zip.zip"));
    const double z = kel::bench::card_bench_run_tool({"zip", "-r", "-6", "-q", dir.file("zip.zip"), store}, {}, {});
    if (z < 0) {
      state.SkipWithError("zip failed");
      return;
    }
    zip_s += z;
  }
  const double n = double(state.iterations());
  state.counters["tree_MiB"] = double(bytes) / (1024.0 * 1024.0);
  state.counters["zip_s"] = zip_s / n;
  state.counters["x_zip"] = ours_s / zip_s;
}
BENCHMARK(BM_BundleCommandVsZip)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return kel::bench::run_in_sandbox("bench_bundle_command", argc, argv); }
