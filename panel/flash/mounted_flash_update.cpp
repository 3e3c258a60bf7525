#include "panel/flash/mounted_flash_update.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "common/fs/card_root.h"
#include "crypto/sha256.h"
#include "panel/flash/background_hasher.h"
#include "panel/flash/install_order.h"
#include "panel/flash/stale_file_cleanup.h"

namespace kel::driver::flash {
namespace {

constexpr size_t kChunkBytes = 1 << 20;
constexpr char kStageDir[] = ".kel-flash/stage";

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
bool hash_card_file(const kel::fs::CardRoot& card, const std::string& rel, uint64_t size, uint64_t done, uint64_t total,
                    const ProgressFn& progress, std::vector<uint8_t>& buf, std::string& digest) {
  if (card.regular_file_size(rel) != static_cast<int64_t>(size)) return false;
  Sha256State state;
  sha256_init(state);
  int fd = -1;
  const kel::fs::CardRoot::FileStatus opened = card.open_file(rel, &fd);
  if (opened == kel::fs::CardRoot::FileStatus::kMissing) return false;
  if (opened == kel::fs::CardRoot::FileStatus::kOpen) {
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

bool finish_synced(const std::string& mount, std::string* error) {
  if (sync_card(mount)) return true;
  if (error) *error = "не записать флешку до конца: " + std::string(std::strerror(errno));
  return false;
}

// Two copy buffers: one is hashed in the background while the other fills.
struct CopyBuffers {
  std::vector<uint8_t> half[2] = {std::vector<uint8_t>(kChunkBytes), std::vector<uint8_t>(kChunkBytes)};
  BackgroundHasher hasher;  // destroyed first: it may still read a buffer
};

// The folder part of a card path ("" for a file at the root).
std::string parent_of(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? std::string() : rel.substr(0, slash);
}

// Copies one image file into its staged copy (a path below the card's root), hashing what it
// writes; false with error filled.
bool stage_file(FatImage& image, const ImageEntry& entry, const std::string& path, const kel::fs::CardRoot& card,
                const std::string& staged, uint64_t& done, uint64_t total, const ProgressFn& progress,
                CopyBuffers& bufs, std::string& digest, std::string* error) {
  const int fd = card.make_directories(parent_of(staged)) ? card.create_file(staged, 0644) : -1;
  if (fd < 0) {
    if (error) *error = "не записать " + path + " на флешку";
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
    if (error && error->empty()) *error = "место на флешке кончилось на " + path;
    return false;
  }
  return true;
}

}  // namespace

bool update_mounted_flash(FatImage& image, const ReleaseInfo& release, const std::string& mount,
                          const ProgressFn& progress, UpdateReport& report, std::string* error) {
  report = UpdateReport{};
  // The mount point itself may be reached through a link; nothing below it is.
  kel::fs::CardRoot card;
  if (mount.empty() || !card.open(mount, true)) {
    if (error) *error = "флешка не смонтирована: " + mount;
    return false;
  }
  // No card file is opened for a release path that could reach outside the card's system files.
  for (const auto& entry : release.files) {
    if (is_forbidden_path(entry.first)) {
      if (error) *error = "недопустимый путь: " + entry.first;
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
  std::map<std::string, std::string> card_digests;
  for (const auto& entry : release.files) {
    const ImageEntry* e = image.find(entry.first);
    const uint64_t size = e ? e->size : 0;
    std::string digest;
    if (e && hash_card_file(card, entry.first, size, done, total, progress, buf, digest))
      card_digests[entry.first] = digest;
    done += size;
  }

  const bool list_in_place = card.regular_file_size(kReleaseList) >= 0 &&
                             (!release.is_signed || card.regular_file_size(kReleaseSignature) >= 0);
  const std::vector<std::string> order = install_order(changed_paths(release, card_digests, list_in_place));
  if (order.empty()) {
    remove_stale_files(mount, release);
    return finish_synced(mount, error);
  }

  card.remove_all(kStageDir);
  if (!card.make_directories(kStageDir)) {
    if (error) *error = "не создать каталог на флешке (защищена от записи?): " + std::string(std::strerror(errno));
    return false;
  }
  total = 0;
  for (const std::string& path : order) {
    const ImageEntry* e = image.find(path);
    if (e) total += e->size;
  }
  done = 0;
  const auto bufs = std::make_unique<CopyBuffers>();
  const std::string stage = kStageDir;
  for (const std::string& path : order) {
    if (is_forbidden_path(path)) {
      if (error) *error = "недопустимый путь: " + path;
      return false;
    }
    const ImageEntry* e = image.find(path);
    if (!e) {
      if (error) *error = "в образе нет файла " + path;
      return false;
    }
    std::string digest;
    if (!stage_file(image, *e, path, card, stage + "/" + path, done, total, progress, *bufs, digest, error))
      return false;
    const auto listed = release.files.find(path);
    if (listed != release.files.end() && digest != listed->second) {
      if (error) *error = "файл " + path + " в образе не совпал со списком релиза — образ повреждён, скачайте заново";
      card.remove_all(kStageDir);
      return false;
    }
    report.bytes += e->size;
  }

  // Every staged copy is on the card before the first live file is replaced.
  if (!sync_card(mount)) {
    if (error) *error = "не записать флешку до конца: " + std::string(std::strerror(errno));
    return false;
  }
  for (const std::string& path : order) {
    if (!card.make_directories(parent_of(path)) || !card.rename(stage + "/" + path, path)) {
      if (error) *error = "не подменить " + path + ": " + std::strerror(errno);
      return false;
    }
    report.written.push_back(path);
  }
  remove_stale_files(mount, release);
  card.remove_all(kStageDir);
  return finish_synced(mount, error);
}

}  // namespace kel::driver::flash
