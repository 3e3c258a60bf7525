// links: kel_modules
// Module store. BM_InstallVsCpSha256sum: ModuleStore::install of a package with one 256 MiB member
// (KEL_BENCH_PACKAGE_MIB changes it) into an empty store (copy, fsync, full verification, renames)
// against `cp` of the package file plus `sha256sum` of the copy, in the same run (target:
// x_cp_sha256sum >= 0.7). BM_ListVsSha256sum: ModuleStore::list of 20 installed modules of 16 MiB
// each (KEL_BENCH_MODULE_MIB) against one `sha256sum` over the same 20 package files (target:
// x_sha256sum >= 0.7). Signatures are checked by a stand-in verifier: the in-process Ed25519 check
// costs well under a millisecond and is measured by the package benchmark.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "bench/bench_text_file.h"
#include "modules/module_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using kel::bench::bench_read_text;
using kel::bench::bench_write_text;

// Accepts the signature "bench\n" followed by the signed list.
kel::modules::SignatureVerifier bench_verifier() {
  return [](const std::string& data, const std::string& signature, std::string* signer, std::string* error) {
    // The six extra bytes are the length of "bench\n": a list of 200 bytes needs a signature of
    // exactly 206. A signature made for another list fails here, so the store still depends on a
    // matching pair.
    if (signature.size() != data.size() + 6 || signature.compare(0, 6, "bench\n") != 0 ||
        signature.compare(6, std::string::npos, data) != 0) {
      *error = "bench: signature does not cover the list";
      return false;
    }
    *signer = "bench";
    return true;
  };
}

// The SHA-256 text of a file as sha256sum prints it; empty on failure.
std::string sha256sum_of(const std::string& path, const std::string& scratch) {
  // The tool's output goes to the scratch file, which is overwritten on each call; the text is
  // read back before returning, so callers can reuse one path.
  if (kel::bench::card_bench_run_tool({"sha256sum", path}, {}, scratch) < 0) return {};
  // A SHA-256 digest is 64 hex digits; the rest of the line is the file's path.
  return bench_read_text(scratch).substr(0, 64);
}

// Builds a plain package of one data member of mib MiB for the module id, at package_path.
bool make_package(const kel::bench::CardBenchDir& dir, const std::string& id, size_t mib,
                  const std::string& package_path) {
  // The tree is named after the id, and whatever an earlier call left there is removed first, so
  // no old file can end up beside the new ones. The later create_directories call resets ec, so
  // the check below covers that call alone.
  const std::string tree = dir.file("tree-" + id);
  std::error_code ec;
  std::filesystem::remove_all(tree, ec);
  std::filesystem::create_directories(tree + "/parts/mix/schemas", ec);
  const std::string manifest = "{\"id\":\"" + id +
                               "\",\"version\":\"1.0.0\",\"sdk\":\">=1.0.0\",\"parts\":[{\"node\":\"mixer\","
                               "\"kind\":\"schemas\",\"entry\":\"parts/mix/schemas/\"}]}";
  bool ok = !ec && bench_write_text(tree + "/module.json", manifest) &&
            kel::bench::card_bench_make_image(tree + "/parts/mix/schemas/data.bin", mib);
  const std::string manifest_sum = ok ? sha256sum_of(tree + "/module.json", dir.file("sum.txt")) : "";
  const std::string data_sum = ok ? sha256sum_of(tree + "/parts/mix/schemas/data.bin", dir.file("sum.txt")) : "";
  const std::string list = manifest_sum + "  module.json\n" + data_sum + "  parts/mix/schemas/data.bin\n";
  // A failed sha256sum run gives an empty string, and the length checks stop it from being written
  // into the list. The signature is the prefix plus the list itself, just what bench_verifier
  // accepts.
  ok = ok && manifest_sum.size() == 64 && data_sum.size() == 64 && bench_write_text(tree + "/MANIFEST.sha256", list) &&
       bench_write_text(tree + "/MANIFEST.sha256.sig", "bench\n" + list);
  ok = ok && kel::bench::card_bench_run_tool({"tar", "--format=ustar", "-cf", package_path, "-C", tree, "module.json",
                                              "parts/mix/schemas/data.bin", "MANIFEST.sha256", "MANIFEST.sha256.sig"},
                                             {}, {}) >= 0;
  // Runs on success and failure alike. When many modules are built in a row, only one unpacked
  // tree takes up disk space at a time.
  std::filesystem::remove_all(tree, ec);
  return ok;
}

kel::modules::StoreConfig store_config(const std::string& root) {
  using kel::modules::Node;
  // The values are matched by position, so their order must follow the members of StoreConfig. The
  // platform text is a constant, not read from the host, which keeps the configuration the same on
  // each machine.
  return kel::modules::StoreConfig{root, bench_verifier(), kel::modules::Limits{}, {Node::mixer, Node::ui, Node::mcp},
                                   "macos-x86_64", kel::modules::kSdkVersion};
}

void BM_InstallVsCpSha256sum(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_PACKAGE_MIB", 256);
  const std::string package = dir.file("bench.kelmod");
  if (!dir.ok() || !make_package(dir, "org.example.bench", mib, package)) {
    state.SkipWithError("could not build the package");
    return;
  }
  const std::string root = dir.file("store");
  double ours_s = 0, reference_s = 0;
  for (auto _ : state) {
    std::error_code ec;
    // Each round must start without the module, or the install would meet the version left by the
    // previous round instead of an empty store. Clearing the store and the copy happens before the
    // clock starts.
    std::filesystem::remove_all(root, ec);
    std::filesystem::remove(dir.file("copy.kelmod"), ec);
    kel::modules::ModuleStore store(store_config(root));
    kel::modules::InstallOutcome outcome;
    kel::modules::InstalledModule info;
    std::string error;
    const auto start = Clock::now();
    // Only this call is timed; building the store object is not.
    const bool installed = store.install(package, outcome, info, &error, false);
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    ours_s += s;
    // The two tools run one after the other and their times are added, so the reference includes
    // two process starts.
    const double cp = kel::bench::card_bench_run_tool({"cp", package, dir.file("copy.kelmod")}, {}, {});
    const double sum = kel::bench::card_bench_run_tool({"sha256sum", dir.file("copy.kelmod")}, {}, {});
    // The outcome is checked besides the return value, so a call that succeeds without a new
    // install cannot count as a fast one.
    if (!installed || outcome != kel::modules::InstallOutcome::installed || cp < 0 || sum < 0) {
      state.SkipWithError(("install or a reference tool failed: " + error).c_str());
      return;
    }
    reference_s += cp + sum;
  }
  const double n = double(state.iterations());
  state.counters["MiB_per_s"] = double(mib) * n / ours_s;
  // Above 1 means the install was faster. With cp at 0.4 s, sha256sum at 1.2 s and the install at
  // 2 s, the result is 0.8.
  state.counters["x_cp_sha256sum"] = reference_s / ours_s;
}
BENCHMARK(BM_InstallVsCpSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ListVsSha256sum(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_MODULE_MIB", 16);
  const std::string root = dir.file("store");
  kel::modules::ModuleStore store(store_config(root));
  std::vector<std::string> sum_args = {"sha256sum"};
  bool ok = dir.ok();
  for (int i = 0; i < 20 && ok; ++i) {
    const std::string id = "org.example.m" + std::to_string(i);
    const std::string package = dir.file(id + ".kelmod");
    kel::modules::InstallOutcome outcome;
    kel::modules::InstalledModule info;
    std::string error;
    // The install runs only if the package was built, and the first failure ends the loop through
    // ok.
    ok = make_package(dir, id, mib, package) && store.install(package, outcome, info, &error, false);
    std::error_code ec;
    // The store works from its own copy from here on. Removing the source package keeps the disk
    // from holding each module twice.
    std::filesystem::remove(package, ec);
    // This path repeats the store's layout of one folder per id. If that layout changes, sha256sum
    // finds no file and the benchmark stops with an error.
    sum_args.push_back(root + "/" + id + "/current.kelmod");
  }
  if (!ok) {
    state.SkipWithError("could not build and install the modules");
    return;
  }
  double ours_s = 0, reference_s = 0;
  size_t listed = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::vector<kel::modules::InstalledModule> modules = store.list();
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    ours_s += s;
    listed = 0;
    // Only entries marked valid count, so a listing that returns 20 modules but rejects one gives
    // 19 and fails the check below.
    for (const auto& m : modules) listed += m.valid ? 1 : 0;
    // One process hashes all the files, so the reference pays for a single start, not twenty.
    const double sum = kel::bench::card_bench_run_tool(sum_args, {}, {});
    if (listed != 20 || sum < 0) {
      state.SkipWithError("listing or sha256sum failed");
      return;
    }
    reference_s += sum;
  }
  const double n = double(state.iterations());
  // One iteration covers 20 data members, 320 MiB at the default size. The small text members and
  // the tar padding are left out of the figure.
  state.counters["MiB_per_s"] = double(mib) * 20 * n / ours_s;
  state.counters["x_sha256sum"] = reference_s / ours_s;
}
BENCHMARK(BM_ListVsSha256sum)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
