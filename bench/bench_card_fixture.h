#pragma once
// Shared by the card benchmarks: a scratch folder beside the working directory (a disk-backed file
// system, so that direct IO works), a card-like image of mixed data, and reference tools run as
// child processes from an argument vector with a time limit.
#include "bench/bench_child_process.h"
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/sha256.h"
#include "panel/flash/fat_image.h"
#include "panel/flash/release_info.h"

extern char** environ;

namespace kel::bench {

// A scratch folder removed with its contents at the end.
class CardBenchDir {
 public:
  CardBenchDir() {
    std::string templ = (std::filesystem::current_path() / "kel-card-bench-XXXXXX").string();
    if (::mkdtemp(templ.data())) path_ = templ;
  }
  ~CardBenchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  CardBenchDir(const CardBenchDir&) = delete;
  CardBenchDir& operator=(const CardBenchDir&) = delete;
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
};

// Runs args (looked up in PATH) with standard input and output redirected; the seconds it took, or
// a negative value when it did not start, failed, or ran past limit (then it is killed).
inline double card_bench_run_tool(const std::vector<std::string>& args, const std::string& in_path,
                                  const std::string& out_path, std::chrono::seconds limit = std::chrono::seconds(300)) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn_quiet(args, in_path, out_path, true);
  if (pid < 0) return -1;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return -1;
    if (std::chrono::steady_clock::now() - start > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes a card-like raw image of mib MiB: a boot sector, then 4 KiB blocks of noise, of text-like
// repeats and of zeros in turn; false on failure.
inline bool card_bench_make_image(const std::string& path, size_t mib) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<uint8_t> chunk(1 << 20);
  uint64_t x = 88172645463325252ull;
  bool ok = true;
  for (size_t m = 0; m < mib && ok; ++m) {
    for (size_t block = 0; block < chunk.size() / 4096; ++block) {
      uint8_t* b = chunk.data() + block * 4096;
      const size_t kind = (m * 256 + block) % 3;
      for (size_t i = 0; i < 4096; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = kind == 0 ? uint8_t(x) : kind == 1 ? uint8_t("kelvane stagebox apk "[i % 21] + (x & 1)) : 0;
      }
    }
    if (m == 0) {
      chunk[510] = 0x55;
      chunk[511] = 0xAA;
    }
    ok = ::write(fd, chunk.data(), chunk.size()) == ssize_t(chunk.size());
  }
  return ::close(fd) == 0 && ok;
}

// The size in MiB of a benchmark's data: the environment variable when set, else the default.
inline size_t card_bench_mib(const char* env, size_t fallback) {
  const char* v = std::getenv(env);
  const long n = v ? std::atol(v) : 0;
  return n > 0 ? size_t(n) : fallback;
}

// The size of each package file of card_bench_make_release.
inline constexpr size_t kCardBenchFileMib = 16;

// Makes a release of mib MiB (files of kCardBenchFileMib MiB under src/apks/x86_64 and two small
// ones) and a FAT32 image card.img holding them with their release list; the package paths in
// paths; false on failure.
inline bool card_bench_make_release(const CardBenchDir& dir, size_t mib, std::vector<std::string>& paths) {
  namespace fs = std::filesystem;
  const std::string src = dir.file("src");
  fs::create_directories(src + "/apks/x86_64");
  fs::create_directories(src + "/.kel-release");
  fs::create_directories(src + "/boot");
  std::string list;
  for (const char* rel : {"boot/vmlinuz-lts", "stagebox.apkovl.tar.gz"}) {
    std::FILE* f = std::fopen((src + "/" + rel).c_str(), "wb");
    if (!f) return false;
    std::fputs(rel, f);
    std::fclose(f);
    list += kel::driver::flash::sha256_hex(std::vector<uint8_t>(rel, rel + std::strlen(rel))) + "  " + rel + "\n";
  }
  std::vector<uint8_t> buf(1 << 20);
  for (size_t i = 0; i * kCardBenchFileMib < mib; ++i) {
    const std::string rel = "apks/x86_64/pkg" + std::to_string(i) + ".apk";
    if (!card_bench_make_image(src + "/" + rel, kCardBenchFileMib)) return false;
    const int fd = ::open((src + "/" + rel).c_str(), O_RDONLY | O_CLOEXEC);
    kel::driver::flash::Sha256State sha;
    kel::driver::flash::sha256_init(sha);
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;)
      kel::driver::flash::sha256_update(sha, buf.data(), size_t(n));
    ::close(fd);
    list += kel::driver::flash::sha256_final_hex(sha) + "  " + rel + "\n";
    paths.push_back(rel);
  }
  {
    std::FILE* f = std::fopen((src + "/.kel-release/MANIFEST.sha256").c_str(), "wb");
    if (!f) return false;
    std::fwrite(list.data(), 1, list.size(), f);
    std::fclose(f);
  }
  const std::string image = dir.file("card.img");
  const std::string size = std::to_string(mib + mib / 4 + 64) + "M";
  if (card_bench_run_tool({"truncate", "-s", size, image}, {}, {}) < 0) return false;
  if (card_bench_run_tool({"mkfs.fat", "-F", "32", "-n", "STAGEBOX", image}, {}, {}) < 0) return false;
  ::setenv("MTOOLS_SKIP_CHECK", "1", 1);
  if (card_bench_run_tool({"mcopy", "-s", "-i", image, src + "/apks", src + "/boot", src + "/.kel-release",
                           src + "/stagebox.apkovl.tar.gz", "::"}, {}, {}) < 0)
    return false;
  return true;
}

// card_bench_make_release, then the image opened and its release read; false with the reason in error.
inline bool card_bench_load_release(const CardBenchDir& dir, size_t mib, std::vector<std::string>& paths,
                                    kel::driver::flash::FatImage& image, kel::driver::flash::ReleaseInfo& release,
                                    std::string& error) {
  if (!card_bench_make_release(dir, mib, paths)) {
    error = "could not make the release";
    return false;
  }
  return image.open(dir.file("card.img"), &error) && kel::driver::flash::read_release(image, release, &error);
}

}  // namespace kel::bench
