// links: kel_modules
// Module packages. BM_VerifyGzipPackageVsGzipSha256sum: verify_package_file of a gzip package with
// one 256 MiB member (KEL_BENCH_PACKAGE_MIB changes it), signed with an Ed25519 key, against the
// pipeline `gzip -dc pkg | sha256sum` in the same run (target: x_pipeline >= 0.8); beside it, the
// in-process signature check and one `ssh-keygen -Y verify` of the same list, per call.
// BM_WalkPlainArchiveVsTar: walking a plain ustar archive of 4096 members against `tar -tf` on the
// same file (target: x_tar >= 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_card_fixture.h"
#include "bench/bench_text_file.h"
#include "crypto/sha256.h"
#include "modules/archive_walker.h"
#include "modules/package_file_source.h"
#include "modules/package_verifier.h"
#include "modules/sshsig.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a steady clock, so an adjustment of the system time during a run cannot shorten, lengthen
// or turn negative a measured span.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using kel::bench::bench_read_text;
using kel::bench::bench_write_text;

// Streams the file through one 1 MiB buffer, so memory use stays the same however large the
// benchmark's data member is. A file that cannot be opened gives an empty string instead of a
// digest.
std::string file_digest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::vector<uint8_t> buf(1 << 20);
  kel::driver::flash::Sha256State sha;
  kel::driver::flash::sha256_init(sha);
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) kel::driver::flash::sha256_update(sha, buf.data(), size_t(n));
  ::close(fd);
  return kel::driver::flash::sha256_final_hex(sha);
}

// `gzip -dc path | sha256sum`, the two tools joined by a pipe; the seconds it took, negative on failure.
double run_gzip_sha256sum(const std::string& path) {
  int fds[2];
  // Both ends are close-on-exec, so a child keeps just the copy that dup2 puts on its stdin or
  // stdout. Without this, sha256sum would inherit the write end too and wait forever for its own
  // input to end.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const auto start = Clock::now();
  std::vector<std::string> gz = {"gzip", "-dc", path};
  std::vector<std::string> sum = {"sha256sum"};
  // A negative in_fd leaves the child's stdin inherited, and a negative out_fd sends its stdout to
  // /dev/null. The argv pointers refer to the caller's strings, which must stay alive and
  // unchanged until posix_spawnp returns.
  auto spawn = [](std::vector<std::string>& args, int in_fd, int out_fd) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    if (out_fd < 0) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : pid_t(-1);
  };
  const pid_t a = spawn(gz, -1, fds[1]);
  const pid_t b = spawn(sum, fds[0], -1);
  ::close(fds[0]);
  ::close(fds[1]);
  // The parent has to drop its own pipe ends before waiting: a write end still open here would
  // keep sha256sum from seeing end of input, and the second waitpid would never return.
  int sa = 0;
  int sb = 0;
  if (a > 0) ::waitpid(a, &sa, 0);
  if (b > 0) ::waitpid(b, &sb, 0);
  // Both exit codes count, because sha256sum succeeds on whatever bytes arrive, even when gzip
  // stopped early on a damaged file.
  if (a < 0 || b < 0 || !WIFEXITED(sa) || WEXITSTATUS(sa) != 0 || !WIFEXITED(sb) || WEXITSTATUS(sb) != 0) return -1;
  return seconds_since(start);
}

// All preparation happens before the timed loop, and its order matters: the list needs the digests
// of the finished files, the signature needs the finished list, and the archive needs both. A
// failed step clears ok, which skips the later tool runs and ends in one error.
void BM_VerifyGzipPackageVsGzipSha256sum(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const size_t mib = kel::bench::card_bench_mib("KEL_BENCH_PACKAGE_MIB", 256);
  const std::string root = dir.file("pkg");
  std::error_code ec;
  std::filesystem::create_directories(root + "/parts/mix/schemas", ec);
  const std::string big = root + "/parts/mix/schemas/data.bin";
  const std::string manifest =
      "{\"id\":\"org.example.bench\",\"version\":\"1.0.0\",\"sdk\":\">=1.0.0\",\"parts\":[{\"node\":\"mixer\","
      "\"kind\":\"schemas\",\"entry\":\"parts/mix/schemas/\"}]}";
  bool ok = dir.ok() && kel::bench::card_bench_make_image(big, mib) && bench_write_text(root + "/module.json", manifest);
  // Each line has the form sha256sum prints: digest, two spaces, path. The paths are relative to
  // the package root and must equal the member names given to tar below.
  const std::string list = kel::driver::flash::sha256_hex(std::vector<uint8_t>(manifest.begin(), manifest.end())) +
                           "  module.json\n" + file_digest(big) + "  parts/mix/schemas/data.bin\n";
  ok = ok && bench_write_text(root + "/MANIFEST.sha256", list);
  ok = ok && kel::bench::card_bench_run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", dir.file("key")}, {}, {}) >= 0;
  // Signing writes MANIFEST.sha256.sig next to the list. The name after -n becomes part of what is
  // signed, so the verify call in the loop has to pass the same one.
  ok = ok && kel::bench::card_bench_run_tool({"ssh-keygen", "-Y", "sign", "-f", dir.file("key"), "-n", "kelvane-module",
                                              root + "/MANIFEST.sha256"}, {}, {}) >= 0;
  const std::string package = dir.file("bench.kelmod.tar");
  ok = ok && kel::bench::card_bench_run_tool({"tar", "--format=ustar", "-cf", package, "-C", root, "module.json",
                                              "parts/mix/schemas/data.bin", "MANIFEST.sha256", "MANIFEST.sha256.sig"},
                                             {}, {}) >= 0;
  // gzip replaces the tar file with one that has .gz appended, which is why the loop uses package
  // + ".gz".
  ok = ok && kel::bench::card_bench_run_tool({"gzip", "-f", package}, {}, {}) >= 0;
  const std::string pub = bench_read_text(dir.file("key.pub"));
  // A public key line reads "type key comment". Searching for the second space drops the comment,
  // so "ssh-ed25519 KEY me" becomes "bench ssh-ed25519 KEY", with bench as the signer name that
  // the -I option asks for later.
  const std::string signers = "bench " + pub.substr(0, pub.find(' ', pub.find(' ') + 1)) + "\n";
  ok = ok && bench_write_text(dir.file("allowed"), signers);
  if (!ok) {
    state.SkipWithError("could not build the package");
    return;
  }
  const std::string gz = package + ".gz";
  const kel::modules::SignatureVerifier verifier = kel::modules::make_ed25519_verifier(signers);
  const std::string sig = bench_read_text(root + "/MANIFEST.sha256.sig");
  double ours_s = 0, pipeline_s = 0, inproc_sig_s = 0, keygen_sig_s = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    kel::modules::Package out;
    std::string error;
    const bool verified = kel::modules::verify_package_file(gz, verifier, kel::modules::Limits{}, out, &error);
    const double s = seconds_since(start);
    // This is the one figure the library reports as the iteration's time; the pipeline and both
    // signature checks run in the same iteration but go only into the counters.
    state.SetIterationTime(s);
    ours_s += s;
    const double p = run_gzip_sha256sum(gz);
    start = Clock::now();
    std::string signer;
    const bool sig_ok = verifier(list, sig, &signer, &error);
    inproc_sig_s += seconds_since(start);
    // ssh-keygen takes the signed data from stdin, hence the list's path as the input argument.
    // The measured time includes starting the process, unlike the in-process check above.
    const double k = kel::bench::card_bench_run_tool({"ssh-keygen", "-Y", "verify", "-f", dir.file("allowed"), "-I",
                                                      "bench", "-n", "kelvane-module", "-s", root + "/MANIFEST.sha256.sig"},
                                                     root + "/MANIFEST.sha256", {});
    if (!verified || !sig_ok || p < 0 || k < 0) {
      state.SkipWithError(("verification or a reference tool failed: " + error).c_str());
      return;
    }
    pipeline_s += p;
    keygen_sig_s += k;
  }
  const double n = double(state.iterations());
  // Throughput counts the unpacked member, not the smaller gzip file. With 256 MiB and three
  // iterations taking 1.5 s in total, this gives 512 MiB/s.
  state.counters["MiB_per_s"] = double(mib) * n / ours_s;
  state.counters["pipeline_MiB_per_s"] = double(mib) * n / pipeline_s;
  state.counters["x_pipeline"] = pipeline_s / ours_s;
  state.counters["inproc_sig_ms"] = inproc_sig_s / n * 1e3;
  state.counters["ssh_keygen_sig_ms"] = keygen_sig_s / n * 1e3;
}
BENCHMARK(BM_VerifyGzipPackageVsGzipSha256sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_WalkPlainArchiveVsTar(benchmark::State& state) {
  kel::bench::CardBenchDir dir;
  const std::string root = dir.file("tree");
  // Files are named one by one instead of passing the folder, so the archive gets no directory
  // entries and holds exactly 64 x 64 = 4096 members.
  std::vector<std::string> args = {"tar", "--format=ustar", "-cf", dir.file("many.tar"), "-C", root};
  bool ok = dir.ok();
  for (int d = 0; d < 64 && ok; ++d) {
    std::error_code ec;
    std::filesystem::create_directories(root + "/parts/d" + std::to_string(d), ec);
    for (int f = 0; f < 64 && ok; ++f) {
      const std::string name = "parts/d" + std::to_string(d) + "/f" + std::to_string(f) + ".json";
      // Sizes run from 700 bytes at f = 0 to 1519 at f = 63. As tar pads to 512-byte blocks,
      // members take two blocks up to f = 24 (1012 bytes) and three from f = 25 (1025 bytes), so
      // the walk meets both lengths.
      ok = bench_write_text(root + "/" + name, std::string(700 + f * 13, char('a' + f % 26)));
      args.push_back(name);
    }
  }
  ok = ok && kel::bench::card_bench_run_tool(args, {}, {}) >= 0;
  if (!ok) {
    state.SkipWithError("could not build the archive");
    return;
  }
  double ours_s = 0, tar_s = 0;
  uint64_t members = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    kel::modules::PackageFileSource file;
    kel::modules::ArchiveSink sink;
    // Counts the member, then returns true through the comma operator. The count runs on across
    // iterations and is divided by their number at the end.
    sink.on_entry = [&](const std::string&, uint64_t, std::string*) { return ++members, true; };
    std::string error;
    // Opening is inside the timed span because tar also has to open the file. If it fails, the
    // walk is skipped and error stays empty.
    const bool walked = file.open(dir.file("many.tar")) &&
                        kel::modules::walk_archive(file.reader(), kel::modules::Limits{}, sink, &error);
    const double s = seconds_since(start);
    state.SetIterationTime(s);
    ours_s += s;
    const double t = kel::bench::card_bench_run_tool({"tar", "-tf", dir.file("many.tar")}, {}, {});
    if (!walked || t < 0) {
      state.SkipWithError(("walk or tar failed: " + error).c_str());
      return;
    }
    tar_s += t;
  }
  state.counters["members"] = double(members) / double(state.iterations());
  state.counters["x_tar"] = tar_s / ours_s;
}
BENCHMARK(BM_WalkPlainArchiveVsTar)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
