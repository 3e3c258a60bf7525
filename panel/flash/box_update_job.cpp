/*
 * Updates a box in two ssh commands with a local build between them. The box first receives the
 * release's path list and answers with its digests; the paths that differ, in install order, are
 * then packed into a temporary tar file, which becomes the input of the install command. Each
 * stage starts only when the one before succeeded, and each return is preceded by one finish_job.
 * The payload file is removed before the end is reported.
 */
#include "panel/flash/box_update_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "common/fs/safe_file.h"
#include "panel/flash/box_payload.h"
#include "panel/flash/box_ssh_argv.h"
#include "panel/flash/flash_state.h"
#include "panel/flash/install_order.h"

namespace kel::driver::flash {
namespace {

constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;
constexpr size_t kPayloadBuffer = 1 << 20;

// Appends the payload to a file through a buffer; the first failed write spoils it for good.
class PayloadFile {
 public:
  explicit PayloadFile(int fd) : fd_(fd) { buffer_.reserve(kPayloadBuffer); }
  bool take(const uint8_t* data, size_t len) {
    if (!good_) return false;
    // With 1000000 bytes buffered, another 100000 would pass 1048576, so the buffer is written out
    // first and the new bytes start it afresh.
    if (buffer_.size() + len > kPayloadBuffer && !flush()) return false;
    // Large pieces skip the buffer. Order is kept because anything buffered was flushed by the
    // check above.
    if (len >= kPayloadBuffer) return write_all(data, len);
    buffer_.insert(buffer_.end(), data, data + len);
    return true;
  }
  bool flush() {
    if (good_ && !buffer_.empty()) good_ = write_all(buffer_.data(), buffer_.size());
    buffer_.clear();
    return good_;
  }

 private:
  bool write_all(const uint8_t* data, size_t len) {
    while (good_ && len > 0) {
      const ssize_t n = ::write(fd_, data, len);
      if (n < 0 && errno == EINTR) continue;
      // A write may take only part of the data, so the loop goes on from where it stopped. A
      // result of zero counts as failure, which keeps the loop from spinning.
      if (n <= 0) good_ = false;
      else {
        data += n;
        len -= size_t(n);
      }
    }
    return good_;
  }

  int fd_;
  bool good_ = true;
  std::vector<uint8_t> buffer_;
};

// Removes the payload file: explicitly before the job reports its end, and on the way out of an
// exception.
struct PayloadRemover {
  std::string path;
  void remove() {
    if (!path.empty()) ::unlink(path.c_str());
    // Clearing the path makes a second call, such as the one from the destructor, do nothing.
    path.clear();
  }
  ~PayloadRemover() { remove(); }
};

}  // namespace

std::map<std::string, std::string> parse_box_manifest(const std::string& text) {
  std::map<std::string, std::string> hashes;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // 67 is 64 digest bytes, two separator bytes and at least one byte of path. Shorter lines are
    // skipped without failing the parse.
    if (line.size() >= 67 && line[64] == ' ') hashes[line.substr(66)] = line.substr(0, 64);
    start = end + 1;
  }
  return hashes;
}

void write_box(const std::string& ip, const BoxUpdateLimits& limits) {
  set_progress(0, 0, "box_compare");
  std::shared_ptr<LoadedImage> loaded;
  {
    FlashState& s = flash_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The copied shared_ptr keeps the image and release alive for the whole job, even if another
    // image is loaded into the state meanwhile.
    loaded = s.loaded;
  }
  if (!loaded || !loaded->image) {
    finish_job("сначала выберите файл образа", "", {});
    return;
  }
  const std::string paths_file = temp_file("kel-flash-paths.txt");
  const std::string manifest_out = temp_file("kel-flash-manifest.txt");
  const std::string payload_path = temp_file("kel-flash-payload.tar");
  const std::string install_out = temp_file("kel-flash-install.txt");
  if (paths_file.empty()) {
    finish_job(kNoTempDirError, "", {});
    return;
  }
  std::string paths_text;
  // One path per line; this text becomes the standard input of the "manifest" command.
  for (const auto& entry : loaded->release.files) paths_text += entry.first + "\n";
  kel::fs::AtomicWriteOptions private_file;
  private_file.mode = 0600;
  private_file.durable = false;
  std::string ignored;
  kel::fs::write_file_atomically(paths_file, paths_text, &ignored, private_file);

  std::string error;
  std::vector<std::string> argv = box_ssh_argv(ip, "manifest", &error);
  if (argv.empty()) {
    finish_job(error, "", {});
    return;
  }
  const int listed = run_process_within(argv, paths_file, manifest_out, limits.manifest);
  if (listed != 0) {
    finish_job(box_command_failure("коробка не ответила по сети", listed, manifest_out), "", {});
    return;
  }
  std::string manifest_text;
  kel::fs::read_regular_file(manifest_out, kMaxManifestBytes, manifest_text);
  const std::vector<std::string> order =
      install_order(changed_paths(loaded->release, parse_box_manifest(manifest_text), true));
  if (order.empty()) {
    finish_job("", "box_up_to_date", {});
    return;
  }

  set_progress(0, 0, "box_prepare");
  ::unlink(payload_path.c_str());
  // With O_EXCL the file must be newly created here: a leftover was just unlinked, and if
  // something takes the name again the open fails instead of writing into it.
  const int fd = ::open(payload_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    finish_job("соединение с коробкой оборвалось", "", {});
    return;
  }
  PayloadRemover payload_remover{payload_path};
  PayloadFile payload(fd);
  // The loaded image is held by this job's reference: the build takes no lock, so the status route
  // answers while a large payload is written.
  PayloadSink sink = [&payload](const uint8_t* data, size_t len) { return payload.take(data, len); };
  // The capture copies the plain file sink before sink is reassigned, so the tap forwards to the
  // file and not to itself.
  if (limits.payload_tap)
    sink = [&limits, file_sink = sink](const uint8_t* data, size_t len) {
      return limits.payload_tap(data, len, file_sink);
    };
  bool built = write_box_payload(*loaded->image, loaded->release, order, sink, &error);
  // Up to a buffer's worth of bytes may still be in memory, so the archive is complete only after
  // this flush.
  if (built && !payload.flush()) {
    built = false;
    error = "соединение с коробкой оборвалось";
  }
  // close stands first in the condition so that the descriptor is closed after a failed build too.
  // Its own error matters only when the build succeeded, so an earlier error text is kept.
  if (::close(fd) != 0 && built) {
    built = false;
    error = "соединение с коробкой оборвалось";
  }
  if (!built) {
    payload_remover.remove();
    finish_job(error, "", {});
    return;
  }

  set_progress(0, 0, "box_write");
  argv = box_ssh_argv(ip, "install", &error);
  if (argv.empty()) {
    payload_remover.remove();
    finish_job(error, "", {});
    return;
  }
  const int installed = run_process_within(argv, payload_path, install_out, limits.install);
  // Removed as soon as the installer has ended, whatever its status, and before finish_job reports
  // the end.
  payload_remover.remove();
  if (installed != 0) {
    finish_job(box_command_failure("коробка не приняла образ", installed, install_out), "", {});
    return;
  }
  finish_job("", "box_written", order);
}

}  // namespace kel::driver::flash
