// links: kel_panel_diagnostics
// The measurement's driver-log statistics over a 256 MiB synthetic log file (read from disk in
// chunks, as a measurement's window is), against `grep -c -F` with the same seven fixed patterns
// on the same file, in one run. The counter "vs_grep" is our time over grep's (target: at most 2).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/bench_child_process.h"
#include "observation/driver_log_window.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kLogBytes = uint64_t{256} << 20;

struct LogFile {
  std::string dir;
  std::string path;
};
LogFile* g_log = nullptr;
double g_grep_s = 0;

// A plug-in log of the usual mix: mostly IO cycle lines, some events, transmit drops, IO starts
// and the periodic Russian summaries.
std::string synthetic_block() {
  std::string block;
  for (int i = 0; block.size() < (1u << 20); ++i) {
    char line[256];
    std::snprintf(line, sizeof line,
                  "2026-01-01 12:00:%02d.%03d [IO] WriteMix: frames=256 host=%d sample=%d ready=1\n", i % 60,
                  i % 1000, i * 256, i * 7);
    block += line;
    if (i % 16 == 0) {
      std::snprintf(line, sizeof line, "2026-01-01 12:00:00.000 [Event] kind=input_underrun value=%d seq=%d\n",
                    i % 97, i);
      block += line;
    }
    if (i % 64 == 0) block += "2026-01-01 12:00:00.000 [TxDrops] slice_drops=" + std::to_string(i) + " window=8\n";
    if (i % 128 == 0) block += "2026-01-01 12:00:00.000 StartIO: client=5 buf=256 rate=48000\n";
    if (i % 256 == 0) {
      block += "2026-01-01 12:00:00.000 коробка: паузы приёма, распределение: медиана 1.0 мс, макс 4.5 мс\n";
      block += "2026-01-01 12:00:00.000 коробка: сводка: пропуски CoreAudio " + std::to_string(i) + ", недоборы 2\n";
    }
  }
  return block;
}

void make_log(const benchmark::State&) {
  if (g_log) return;
  std::string tmpl = (std::filesystem::temp_directory_path() / "kel-bench-dlog-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::abort();
  g_log = new LogFile{tmpl, tmpl + "/driver.log"};
  const std::string block = synthetic_block();
  std::ofstream out(g_log->path, std::ios::binary);
  for (uint64_t written = 0; written < kLogBytes; written += block.size()) out.write(block.data(), long(block.size()));
}

void BM_GrepCountFixedPatterns(benchmark::State& state) {
  // grep's fastest mode; its count goes to a file, since grep stops at the first match when it
  // writes to the null device.
  setenv("LC_ALL", "C", 1);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const pid_t pid = kel::bench::spawn_quiet({"grep", "-c", "-F", "-e", "[Event]", "-e", "[TxDrops]", "-e",
                                               "StartIO: client=", "-e", "StopIO: client=", "-e",
                                               "паузы приёма, распределение", "-e", "пропуски CoreAudio ", "-e",
                                               "недоборы ", g_log->path},
                                              "", g_log->dir + "/grep.out", true);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) state.SkipWithError("grep did not run");
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    g_grep_s = g_grep_s == 0 ? s : std::min(g_grep_s, s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kLogBytes));
}

void BM_DriverLogStatsWindow(benchmark::State& state) {
  kel::driver::measure::DriverLogBaseline baseline;
  baseline.present = true;
  double best = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    std::string tail;
    const auto window = kel::driver::measure::build_driver_log_window(g_log->path, baseline, 1 << 20, &tail);
    benchmark::DoNotOptimize(window);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    best = best == 0 ? s : std::min(best, s);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kLogBytes));
  if (g_grep_s > 0) state.counters["vs_grep"] = best / g_grep_s;
}


}  // namespace

BENCHMARK(BM_GrepCountFixedPatterns)->Setup(make_log)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_DriverLogStatsWindow)->Setup(make_log)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_log) {
    std::error_code ec;
    std::filesystem::remove_all(g_log->dir, ec);
    delete g_log;
  }
  return 0;
}
