// links: kel_panel_flash
// The box update payload built from an image for 200 MiB of changed files (KEL_BENCH_PAYLOAD_MIB
// changes it), written to a file, against GNU `tar --format=ustar -cf` of the same files unpacked,
// in one run (target: ours at >= 0.8x). Counters: payload_MiB_per_s, tar_MiB_per_s, x_tar (ours
// over tar).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "panel/flash/box_payload.h"
#include "panel/flash/install_order.h"

namespace {

// Writes the payload into the file through a 1 MiB buffer, as the box update job does.
bool build_payload(kel::driver::flash::FatImage& image, const kel::driver::flash::ReleaseInfo& release,
                   const std::vector<std::string>& paths, const std::string& out, std::string& error) {
  const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> buffer;
  buffer.reserve(1 << 20);
  bool good = true;
  auto flush = [&] {
    if (good && !buffer.empty()) good = ::write(fd, buffer.data(), buffer.size()) == ssize_t(buffer.size());
    buffer.clear();
    return good;
  };
  const bool ok = kel::driver::flash::write_box_payload(
      image, release, paths,
      [&](const uint8_t* data, size_t len) {
        if (buffer.size() + len > buffer.capacity() && !flush()) return false;
        if (len >= buffer.capacity()) return good = ::write(fd, data, len) == ssize_t(len);
        buffer.insert(buffer.end(), data, data + len);
        return true;
      },
      &error);
  return ok && flush() && ::close(fd) == 0;
}

void BM_BoxPayloadVsTar(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_PAYLOAD_MIB", 200);
  std::vector<std::string> paths;
  kel::driver::flash::FatImage image;
  kel::driver::flash::ReleaseInfo release;
  std::string error;
  if (!dir.ok() || !kel::bench::card_bench_load_release(dir, mib, paths, image, release, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  paths = kel::driver::flash::install_order(paths);
  std::vector<std::string> tar = {"tar", "--format=ustar", "-cf", dir.file("ref.tar"), "-C", dir.file("src")};
  tar.insert(tar.end(), paths.begin(), paths.end());
  // One untimed pass of each brings the image, the files and the tool into the caches.
  build_payload(image, release, paths, dir.file("payload.tar"), error);
  kel::bench::card_bench_run_tool(tar, {}, {});
  double ours_s = 0, tar_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    const bool built = build_payload(image, release, paths, dir.file("payload.tar"), error);
    const double ours = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double ref = kel::bench::card_bench_run_tool(tar, {}, {});
    if (!built || ref < 0) {
      state.SkipWithError(("payload or tar failed: " + error).c_str());
      return;
    }
    state.SetIterationTime(ours);
    ours_s += ours;
    tar_s += ref;
  }
  const double total_mib = double(paths.size() * kel::bench::kCardBenchFileMib) * double(state.iterations());
  state.counters["payload_MiB_per_s"] = total_mib / ours_s;
  state.counters["tar_MiB_per_s"] = total_mib / tar_s;
  state.counters["x_tar"] = tar_s / ours_s;
}
BENCHMARK(BM_BoxPayloadVsTar)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
