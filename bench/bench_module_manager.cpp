// links: kel_panel_modules kel_modules_test_support
// Module manager. BM_StatusDocumentVsDump: build_status_json over a scan of 64 packages, 8 boxes
// of 32 modules each and 32 mixer modules, against nlohmann::json::dump of the same document built
// beforehand, in one run (target: x_dump <= 2, the builder's time over the bare dump's).
// BM_ScanVsSha256sum: scan_and_plan of a folder of 64 signed packages of 4 MiB each
// (KEL_BENCH_SCAN_MIB changes the size) with no boxes and no mixer side, against one `sha256sum`
// over the same files (target: x_sha256sum >= 0.5, sha256sum's time over the scan's).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_card_fixture.h"
#include "panel/modules/modules_state.h"
#include "panel/modules/scan_and_plan.h"
#include "panel/modules/status_document.h"
#include "tests/modules/support/module_package_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using kel::driver::modules::BoxInventory;
using kel::driver::modules::BoxModule;
using kel::driver::modules::PackageEntry;
using kel::driver::modules::ScanResult;

// Times two module manager operations, each against a reference run in the same loop pass. The
// status benchmark installs a hand-built scan into the module state, which build_status_json then
// reads without arguments, so set_scan must come first and the state is reset before and after.
// The scan benchmark keeps its result in a local object and works on real package files in a
// temporary folder. In both, only our side is reported as iteration time, while the reference is
// summed separately for the counters.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Builds the scan purely in memory; the stick paths are just text and no file is opened. The
// Russian names and labels put multi-byte UTF-8 into the strings to be serialized.
ScanResult large_scan() {
  ScanResult scan;
  scan.mixer_enabled = true;
  for (int p = 0; p < 64; ++p) {
    PackageEntry e;
    e.file = "module-" + std::to_string(p) + ".kelmod";
    e.path = "/media/user/STICK/" + e.file;
    e.ok = true;
    kel::modules::Manifest& m = e.package.manifest;
    m.id = "org.example.m" + std::to_string(p);
    m.version_text = "1.2." + std::to_string(p);
    m.name = "Модуль " + std::to_string(p);
    m.sdk = ">=1.0.0";
    m.modes = {{"live", "Живой"}, {"studio", "Студия"}};
    kel::modules::Part mixer;
    mixer.node = kel::modules::Node::mixer;
    kel::modules::Part box;
    box.platform = "linux-arm64";
    m.parts = {mixer, box};
    e.package.signer = "builder";
    e.plan["mixer"] = "install";
    for (int b = 0; b < 8; ++b) e.plan["10.77.0." + std::to_string(10 + b)] = "same";
    scan.packages.push_back(std::move(e));
  }
  for (int b = 0; b < 8; ++b) {
    BoxInventory box;
    box.ip = "10.77.0." + std::to_string(10 + b);
    box.state = "ok";
    box.sdk = "1.2.0";
    box.platform = "linux-arm64";
    for (int i = 0; i < 32; ++i) {
      BoxModule m;
      m.version = "1.2." + std::to_string(i);
      m.name = "Модуль " + std::to_string(i);
      m.has_mixer_parts = i % 2 == 0;
      m.config = {{"gain", i}, {"label", "канал"}};
      m.raw_config = m.config;
      m.runtime = nlohmann::json::array({"dsp"});
      box.modules["org.example.m" + std::to_string(i)] = std::move(m);
    }
    scan.boxes.push_back(std::move(box));
  }
  for (int i = 0; i < 32; ++i) {
    kel::modules::InstalledModule m;
    m.id = "org.example.m" + std::to_string(i);
    // Modules 0, 3, 6 and so on up to 30 get the older version, 11 of the 32; the others carry the
    // same version as the box module with that id.
    m.version = i % 3 == 0 ? "0.9.0" : "1.2." + std::to_string(i);
    m.valid = true;
    m.has_box_parts = m.has_mixer_parts = true;
    m.modes = {{"live", "Живой"}};
    // Both maps are filled before the push below, because the move may leave m.id empty.
    scan.mixer_states[m.id] = "active";
    scan.mixer_configs[m.id] = {{"gain", i}};
    scan.mixer_modules.push_back(std::move(m));
  }
  return scan;
}

void BM_StatusDocumentVsDump(benchmark::State& state) {
  kel::driver::modules::reset_for_test();
  kel::driver::modules::set_scan(large_scan());
  // Parsing happens once, outside the loop, so the reference pays for serializing alone. It also
  // throws if the builder's text is not valid JSON, which stops the run before anything is
  // measured.
  const nlohmann::json prebuilt = nlohmann::json::parse(kel::driver::modules::build_status_json());
  double ours_s = 0, dump_s = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    const std::string text = kel::driver::modules::build_status_json();
    const double s = seconds_since(start);
    benchmark::DoNotOptimize(text.data());
    state.SetIterationTime(s);
    ours_s += s;
    start = Clock::now();
    const std::string reference = prebuilt.dump();
    dump_s += seconds_since(start);
    benchmark::DoNotOptimize(reference.data());
    bytes = text.size();
  }
  state.counters["bytes"] = double(bytes);
  // Mean microseconds per dump: 0.02 s summed over 200 iterations gives 100.
  state.counters["dump_us"] = dump_s * 1e6 / double(state.iterations());
  state.counters["x_dump"] = ours_s / dump_s;
  kel::driver::modules::reset_for_test();
}
BENCHMARK(BM_StatusDocumentVsDump)->UseManualTime()->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_ScanVsSha256sum(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_SCAN_MIB", 4);
  const std::string folder = dir.file("stick");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::vector<std::string> files;
  std::string payload(mib << 20, '\0');
  // Fills the payload with varied bytes that are the same on every run; index 1, for example,
  // gives 2654435761 >> 13 = 324027, whose low byte is 187.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = char((i * 2654435761u) >> 13);
  for (int p = 0; p < 64 && dir.ok(); ++p) {
    kel::test::TestModule m;
    m.id = "org.example.m" + std::to_string(p);
    m.extra = {{"parts/mix/schemas/data.bin", payload}};
    // The same list later becomes the sha256sum arguments, so both sides cover the same files.
    files.push_back(folder + "/m" + std::to_string(p) + ".kelmod");
    if (!kel::test::write_module_package(files.back(), m)) {
      state.SkipWithError("could not write the packages");
      return;
    }
  }
  kel::driver::modules::Platform platform;
  // The verifier comes from the same test support as the package writer; the loop accepts a pass
  // only if every package comes out ok.
  platform.verifier = kel::test::test_signers_verifier();
  std::vector<std::string> sum_args = {"sha256sum"};
  sum_args.insert(sum_args.end(), files.begin(), files.end());
  double ours_s = 0, sum_s = 0;
  for (auto _ : state) {
    // A fresh result for each pass, so packages from an earlier scan cannot count towards the 64
    // expected.
    ScanResult result;
    const auto start = Clock::now();
    kel::driver::modules::scan_and_plan(result, platform, folder);
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    ours_s += s;
    // A scan that misses or rejects a package may do less work, so its time must not be compared;
    // one bad entry ends the benchmark with an error.
    bool all_ok = result.packages.size() == 64;
    for (const PackageEntry& e : result.packages) all_ok = all_ok && e.ok;
    const double h = kel::bench::card_bench_run_tool(sum_args, {}, {});
    if (!all_ok || h < 0) {
      state.SkipWithError("a package did not verify or sha256sum failed");
      return;
    }
    sum_s += h;
  }
  // Counts payload bytes only: at the default size, 4 MiB times 64 packages times 3 iterations is
  // 768 MiB.
  const double total_mib = double(mib) * 64.0 * double(state.iterations());
  state.counters["MiB_per_s"] = total_mib / ours_s;
  state.counters["sha256sum_MiB_per_s"] = total_mib / sum_s;
  // Higher is better here, unlike x_dump: 0.6 s for sha256sum against 1.2 s for the scan gives
  // 0.5.
  state.counters["x_sha256sum"] = sum_s / ours_s;
}
BENCHMARK(BM_ScanVsSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
