/*
 * Writes a card in one of two ways: the whole image through the platform's write_image hook, or
 * only the changed files onto the mounted volume. For a whole image, the hook blocks this thread
 * while a second thread polls the progress file and passes what it reads to set_progress. The
 * poller is joined before the result is reported, so no late progress follows finish_job. Image
 * and platform hooks are copied out under the state lock, and the long work runs without it.
 */
#include "panel/flash/disk_write_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <thread>

#include "panel/flash/flash_state.h"
#include "panel/flash/mounted_flash_update.h"

namespace kel::driver::flash {
namespace {

constexpr size_t kMaxProgressLine = 4096;

// The first line of the file, at most kMaxProgressLine bytes; false when it cannot be read.
bool read_first_line(const std::string& path, std::string& line) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOFOLLOW refuses a
  // symbolic link as the last path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[kMaxProgressLine];
  size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  line.assign(buf, got);
  // Without a newline, all that was read counts as the line, so a half-written line gets this far
  // and is left to the parser.
  const size_t end = line.find('\n');
  if (end != std::string::npos) line.resize(end);
  return true;
}

// Reads an unsigned decimal number at pos after optional white space; false when there is none.
bool read_number(const std::string& text, size_t& pos, uint64_t& value) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  const size_t start = pos;
  value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    const uint64_t digit = uint64_t(text[pos] - '0');
    // Checks before multiplying, so value never wraps. After 1844674407370955161 a digit 5 is
    // accepted and gives UINT64_MAX, while a digit 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
    ++pos;
  }
  // False when no digit was found, which tells a missing number from a real 0.
  return pos > start;
}

void poll_once(const std::string& path) {
  std::string line;
  if (!read_first_line(path, line)) return;
  size_t pos = 0;
  uint64_t done = 0, total = 0;
  // The line "512 1024 copy" gives done 512, total 1024 and stage "copy". A line cut off after
  // "512 10" has no stage and is ignored, so the progress shown before stays.
  if (!read_number(line, pos, done) || !read_number(line, pos, total)) return;
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
  std::string stage = line.substr(pos);
  while (!stage.empty() && stage.back() == '\r') stage.pop_back();
  if (!stage.empty()) set_progress(done, total, stage);
}

void write_whole_image(const DiskInfo& disk, const std::string& image_path, const Platform& platform) {
  if (!platform.write_image) {
    finish_job("запись образа целиком на этой системе не поддерживается", "", {});
    return;
  }
  const std::string progress = temp_file("kel-flash-progress.txt");
  if (progress.empty()) {
    finish_job(kNoTempDirError, "", {});
    return;
  }
  ::unlink(progress.c_str());
  std::atomic<bool> keep_going{true};
  // The thread holds keep_going by reference, so it must be joined before this function is left.
  // The path is copied into it.
  std::thread poller([&keep_going, progress] { poll_progress_file(keep_going, progress); });
  set_progress(0, 0, "wait_admin");
  std::string error;
  bool ok = false;
  try {
    ok = platform.write_image(image_path, disk.id, progress, &error);
  } catch (...) {
    // Destroying a thread that is still joinable would end the process, so the poller is stopped
    // and joined before the exception travels on.
    keep_going.exchange(false);
    poller.join();
    throw;
  }
  keep_going.exchange(false);
  // The join can take about one poll interval, since the poller checks the flag only after its
  // sleep.
  poller.join();
  if (ok)
    finish_job("", "flash_written", {});
  else
    finish_job(error.empty() ? "запись не удалась" : error, "", {});
}

}  // namespace

void poll_progress_file(const std::atomic<bool>& keep_going, const std::string& path,
                        std::chrono::milliseconds interval) {
  while (keep_going.load()) {
    poll_once(path);
    std::this_thread::sleep_for(interval);
  }
}

void write_disk_job(const DiskInfo& disk, bool full) {
  std::shared_ptr<LoadedImage> loaded;
  Platform platform;
  {
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    loaded = s.loaded;
    platform = s.platform;
  }
  if (!loaded || !loaded->image) {
    finish_job("сначала выберите файл образа", "", {});
    return;
  }
  if (full) {
    // The inflated copy that the inspection read whole and checked, not the picked file again.
    write_whole_image(disk, loaded->inflated_path.empty() ? loaded->image_path : loaded->inflated_path, platform);
    return;
  }
  UpdateReport report;
  std::string error;
  if (!update_mounted_flash(*loaded->image, loaded->release, disk.stagebox, set_progress, report, &error)) {
    finish_job(error, "", {});
    return;
  }
  // Reached only after a successful update, also when nothing had to be written; a failed update
  // returns above and leaves the card mounted.
  if (platform.eject) platform.eject(disk.id);
  finish_job("", report.written.empty() ? "flash_up_to_date" : "flash_updated", report.written);
}

}  // namespace kel::driver::flash
