#include "panel/flash/image_jobs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>

#include "panel/flash/flash_state.h"
#include "panel/flash/gzip_reader.h"

namespace kel::driver::flash {
namespace {

constexpr int kNameTries = 1000;

// Reserves a fresh "kel-flash-image-<n>.img" (created exclusively, 0600) and returns its path;
// empty when the folder is missing or no free name was found.
std::string reserve_image_file() {
  static std::atomic<uint64_t> next{1};
  for (int i = 0; i < kNameTries; ++i) {
    const std::string path = temp_file("kel-flash-image-" + std::to_string(next.fetch_add(1)) + ".img");
    if (path.empty()) return {};
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) return {};
  }
  return {};
}

uint64_t file_size_or_max(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::numeric_limits<uint64_t>::max();
  return uint64_t(st.st_size);
}

}  // namespace

void pick_image_job() {
  std::function<std::string()> pick;
  {
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    pick = s.platform.pick_image;
  }
  const std::string path = pick ? pick() : std::string();
  if (path.empty()) {
    finish_job("", "pick_cancelled", {});
    return;
  }
  inspect_image(path);
}

void inspect_image(const std::string& path) {
  const std::string inflated = reserve_image_file();
  if (inflated.empty()) {
    finish_job(temp_dir().empty() ? kNoTempDirError : "не создать временный файл образа", "", {});
    return;
  }
  // Owns the new file from here on: a failure anywhere below removes it with the object.
  auto loaded = std::make_shared<LoadedImage>();
  loaded->inflated_path = inflated;
  std::string error;
  if (!inflate_gzip_to_file(path, inflated, set_progress, &error)) {
    loaded.reset();  // the new file goes before the job reports its end
    finish_job(error, "", {});
    return;
  }
  loaded->image = std::make_unique<FatImage>();
  if (!loaded->image->open(inflated, &error) || !read_release(*loaded->image, loaded->release, &error)) {
    loaded.reset();
    finish_job(error, "", {});
    return;
  }
  loaded->image_path = path;
  loaded->image_bytes = file_size_or_max(path);
  const std::string message = loaded->release.release.empty() ? "image_unlabeled" : "image_ok";
  std::shared_ptr<LoadedImage> previous;
  {
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    previous = std::move(s.loaded);
    s.loaded = std::move(loaded);
  }
  previous.reset();  // the old copy's file goes once no other job holds it
  finish_job("", message, {});
}

}  // namespace kel::driver::flash
