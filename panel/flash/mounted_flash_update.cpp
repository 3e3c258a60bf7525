#include "panel/flash/mounted_flash_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include "crypto/sha256.h"
#include "crypto/u8_path.h"
#include "panel/flash/background_hasher.h"
#include "panel/flash/install_order.h"
#include "panel/flash/stale_file_cleanup.h"

namespace kel::driver::flash {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunkBytes = 1 << 20;
constexpr char kStageDir[] = ".kel-flash/stage";
constexpr char kReleaseList[] = ".kel-release/MANIFEST.sha256";
constexpr char kReleaseSignature[] = ".kel-release/MANIFEST.sha256.sig";

bool regular_file_at(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::write(fd, data, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

// The digest of the card file when it is a regular file of exactly `size` bytes; false (nothing
// recorded) otherwise. A file that cannot be opened or read gets the digest of nothing.
bool hash_card_file(const std::string& path, uint64_t size, uint64_t done, uint64_t total, const ProgressFn& progress,
                    std::vector<uint8_t>& buf, std::string& digest) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != size)
    return false;
  Sha256State state;
  sha256_init(state);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    uint64_t hashed = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        sha256_init(state);  // an unreadable file counts as empty
        break;
      }
      if (n == 0) break;
      sha256_update(state, buf.data(), static_cast<size_t>(n));
      hashed += static_cast<uint64_t>(n);
      if (progress) progress(done + hashed, total, "flash_compare");
    }
    ::close(fd);
  }
  digest = sha256_final_hex(state);
  return true;
}

// Flushes the card's file system; false when the kernel reports a write error.
bool sync_card(const std::string& mount) {
  const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::syncfs(fd) == 0;
  ::close(fd);
  return ok;
}

bool finish_synced(const std::string& mount, std::string& error) {
  if (sync_card(mount)) return true;
  error = "не записать флешку до конца: " + std::string(std::strerror(errno));
  return false;
}

// Two copy buffers: one is hashed in the background while the other fills.
struct CopyBuffers {
  std::vector<uint8_t> half[2] = {std::vector<uint8_t>(kChunkBytes), std::vector<uint8_t>(kChunkBytes)};
  BackgroundHasher hasher;  // destroyed first: it may still read a buffer
};

// Copies one image file into its staged copy, hashing what it writes; false with error filled.
bool stage_file(FatImage& image, const ImageEntry& entry, const std::string& path, const std::string& staged,
                uint64_t& done, uint64_t total, const ProgressFn& progress, CopyBuffers& bufs, std::string& digest,
                std::string& error) {
  std::error_code ec;
  fs::create_directories(u8_to_path(staged).parent_path(), ec);
  const int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "не записать " + path + " на флешку";
    return false;
  }
  bufs.hasher.begin();
  int cur = 0;
  size_t fill = 0;
  bool good = true;
  auto flush = [&] {
    bufs.hasher.add(bufs.half[cur].data(), fill);
    good = write_all(fd, bufs.half[cur].data(), fill);
    cur ^= 1;
    fill = 0;
  };
  const bool read_ok = image.read(entry, [&](const uint8_t* data, size_t len) {
    while (len > 0 && good) {
      const size_t take = std::min(len, kChunkBytes - fill);
      std::memcpy(bufs.half[cur].data() + fill, data, take);
      fill += take;
      data += take;
      len -= take;
      done += take;
      if (fill == kChunkBytes) flush();
    }
    if (progress) progress(done, total, "write_files");
    return good;
  }, error);
  if (good && fill > 0) flush();
  digest = bufs.hasher.finish();
  if (::close(fd) != 0) good = false;
  if (!read_ok || !good) {
    if (error.empty()) error = "место на флешке кончилось на " + path;
    return false;
  }
  return true;
}

}  // namespace

bool update_mounted_flash(FatImage& image, const ReleaseInfo& release, const std::string& mount,
                          const ProgressFn& progress, UpdateReport& report, std::string& error) {
  report = UpdateReport{};
  std::error_code ec;
  if (mount.empty() || !fs::is_directory(u8_to_path(mount), ec)) {
    error = "флешка не смонтирована: " + mount;
    return false;
  }
  // No card file is opened for a release path that could reach outside the card's system files.
  for (const auto& entry : release.files) {
    if (is_forbidden_path(entry.first)) {
      error = "недопустимый путь: " + entry.first;
      return false;
    }
  }

  std::vector<uint8_t> buf(kChunkBytes);
  uint64_t total = 0;
  for (const auto& entry : release.files) {
    const ImageEntry* e = image.find(entry.first);
    if (e) total += e->size;
  }
  uint64_t done = 0;
  std::map<std::string, std::string> card;
  for (const auto& entry : release.files) {
    const ImageEntry* e = image.find(entry.first);
    const uint64_t size = e ? e->size : 0;
    std::string digest;
    if (e && hash_card_file(mount + "/" + entry.first, size, done, total, progress, buf, digest))
      card[entry.first] = digest;
    done += size;
  }

  const bool list_in_place = regular_file_at(mount + "/" + kReleaseList) &&
                             (!release.is_signed || regular_file_at(mount + "/" + kReleaseSignature));
  const std::vector<std::string> order = install_order(changed_paths(release, card, list_in_place));
  if (order.empty()) {
    remove_stale_files(mount, release);
    return finish_synced(mount, error);
  }

  const std::string stage = mount + "/" + kStageDir;
  fs::remove_all(u8_to_path(stage), ec);
  if (!fs::create_directories(u8_to_path(stage), ec) && ec) {
    error = "не создать каталог на флешке (защищена от записи?): " + ec.message();
    return false;
  }
  total = 0;
  for (const std::string& path : order) {
    const ImageEntry* e = image.find(path);
    if (e) total += e->size;
  }
  done = 0;
  const auto bufs = std::make_unique<CopyBuffers>();
  for (const std::string& path : order) {
    if (is_forbidden_path(path)) {
      error = "недопустимый путь: " + path;
      return false;
    }
    const ImageEntry* e = image.find(path);
    if (!e) {
      error = "в образе нет файла " + path;
      return false;
    }
    std::string digest;
    if (!stage_file(image, *e, path, stage + "/" + path, done, total, progress, *bufs, digest, error)) return false;
    const auto listed = release.files.find(path);
    if (listed != release.files.end() && digest != listed->second) {
      error = "файл " + path + " в образе не совпал со списком релиза — образ повреждён, скачайте заново";
      fs::remove_all(u8_to_path(stage), ec);
      return false;
    }
    report.bytes += e->size;
  }

  // Every staged copy is on the card before the first live file is replaced.
  if (!sync_card(mount)) {
    error = "не записать флешку до конца: " + std::string(std::strerror(errno));
    return false;
  }
  for (const std::string& path : order) {
    const std::string live = mount + "/" + path;
    fs::create_directories(u8_to_path(live).parent_path(), ec);
    if (::rename((stage + "/" + path).c_str(), live.c_str()) != 0) {
      error = "не подменить " + path + ": " + std::strerror(errno);
      return false;
    }
    report.written.push_back(path);
  }
  remove_stale_files(mount, release);
  fs::remove_all(u8_to_path(stage), ec);
  return finish_synced(mount, error);
}

}  // namespace kel::driver::flash
