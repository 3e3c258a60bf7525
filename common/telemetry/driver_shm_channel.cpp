/*
 * Holds the page file behind one channel, as a mapping for the writer and a bare descriptor for a
 * reader. The public methods here take the mutex and then use the _locked helpers, which expect it
 * to be held. Opening a writer checks the file, reserves its blocks, maps it and stamps it, in
 * that order. publish() opens or reopens the page as needed, while read() leaves opening to the
 * caller.
 */
#include "common/telemetry/driver_shm_channel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/telemetry/telemetry_page_writer.h"
#include "common/telemetry/telemetry_shm_path.h"

namespace kel::driver {
namespace {

constexpr size_t kPageSize = TelemetryPage::kSize;

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

// Extends the page file to its size and allocates its blocks; 0 or the error number.
int reserve_page_blocks(int fd) {
  int err = 0;
  // posix_fallocate returns its error number instead of setting errno, so the loop tests the
  // result.
  do {
    err = ::posix_fallocate(fd, 0, off_t(kPageSize));
  } while (err == EINTR);
  return err;
}

}  // namespace

DriverShmChannel::DriverShmChannel(std::string path, bool writer) : path_(std::move(path)), writer_(writer) {}

DriverShmChannel::~DriverShmChannel() { close(); }

DriverShmChannel& DriverShmChannel::writer_instance() {
  // Opening in the constructor ties the one attempt to the static's initialisation, which runs
  // once even when threads race here. A failure is dropped, as publish() tries again.
  struct OpenedWriter {
    DriverShmChannel channel{telemetry_shm_path(), true};
    OpenedWriter() { channel.open(); }
  };
  // Never destroyed: threads stopped by the plug-in's exit handlers may still publish.
  static OpenedWriter* instance = new OpenedWriter;
  return instance->channel;
}

bool DriverShmChannel::open(std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_locked(error);
}

void DriverShmChannel::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  close_locked();
}

bool DriverShmChannel::is_open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writer_ ? map_ != nullptr : fd_ >= 0;
}

bool DriverShmChannel::open_locked(std::string* error) {
  if (writer_ ? map_ != nullptr : fd_ >= 0) return true;
  if (path_.empty()) return fail(error, "no telemetry page path");
  return writer_ ? open_writer_locked(error) : open_reader_locked(error);
}

bool DriverShmChannel::open_writer_locked(std::string* error) {
  fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kFileMode);
  if (fd_ < 0) {
    // Saved first, because building the text may change errno. With O_NOFOLLOW, a symbolic link as
    // the last path component gives ELOOP.
    const int err = errno;
    return fail(error, err == ELOOP ? path_ + " is a symbolic link" : errno_text("cannot open " + path_, err));
  }
  // The text is built before the call, so errno is read before close_locked() can change it.
  // Closing resets fd_, leaving the channel ready for another open.
  auto refuse = [&](const std::string& text) {
    close_locked();
    return fail(error, text);
  };
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return refuse(errno_text("cannot stat " + path_, errno));
  if (!S_ISREG(st.st_mode)) return refuse(path_ + " is not a regular file");
  if (st.st_uid != ::geteuid())
    return refuse(path_ + " is owned by uid " + std::to_string(st.st_uid) + ", not by uid " +
                  std::to_string(::geteuid()));
  // This also refuses a count of 0, a file removed between the open and the fstat.
  if (st.st_nlink != 1) return refuse(path_ + " has " + std::to_string(st.st_nlink) + " links");
  // Every block of the page is reserved before it is mapped: a store through the mapping into a
  // block the file system cannot supply would kill the process.
  if (const int err = reserve_page_blocks(fd_); err != 0) return refuse(errno_text("cannot reserve " + path_, err));
  // The umask applies at creation: under 077 a new file gets 0600, and fchmod brings it to 0644.
  if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd_, kFileMode) != 0)
    return refuse(errno_text("cannot set the mode of " + path_, errno));
  void* map = ::mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map == MAP_FAILED) return refuse(errno_text("cannot map " + path_, errno));
  map_ = static_cast<TelemetryPage*>(map);
  // A page with the right magic and size keeps its last snapshot and its sequence.
  stamp_telemetry_page(map_);
  return true;
}

bool DriverShmChannel::open_reader_locked(std::string* error) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the reader.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    const int err = errno;
    return fail(error, err == ELOOP ? path_ + " is a symbolic link" : errno_text("cannot open " + path_, err));
  }
  struct stat st {};
  // Stays empty while the checks pass; the first failure fills it, before close_locked() can
  // disturb errno.
  std::string why;
  if (::fstat(fd_, &st) != 0)
    why = errno_text("cannot stat " + path_, errno);
  else if (!S_ISREG(st.st_mode))
    why = path_ + " is not a regular file";
  else if (st.st_size < off_t(kPageSize))
    why = path_ + " holds " + std::to_string(st.st_size) + " bytes, fewer than 8704";
  if (why.empty()) return true;
  close_locked();
  return fail(error, why);
}

// Needs an open fd_. fstat describes the open file, not the path, so an unlinked page shows 0
// links here.
bool DriverShmChannel::writer_page_usable_locked() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_size >= off_t(kPageSize) && st.st_nlink > 0;
}

// Each resource is tested separately, since a refused open has a descriptor but no mapping. The
// resets make a second call do nothing.
void DriverShmChannel::close_locked() {
  if (map_) {
    ::munmap(map_, kPageSize);
    map_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool DriverShmChannel::publish(const TelemetrySnapshot& snapshot, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!writer_) return fail(error, "a reader channel cannot publish");
  if (!open_locked(error)) return false;
  if (!writer_page_usable_locked()) {
    // Cut short (touching it would fault) or removed (readers would never see it): start over.
    close_locked();
    if (!open_locked(error)) return false;
  }
  // The mutex stays held through the copy, so threads sharing this channel cannot interleave their
  // sequence steps.
  publish_telemetry_snapshot(map_, snapshot);
  return true;
}

TelemetryReadStatus DriverShmChannel::read(TelemetryRead& out, std::string* error,
                                           const TelemetryReadOptions& options) {
  // Held through all tries, so close() cannot take the descriptor away mid-read; options.pause
  // must therefore not call back into this channel's locking methods.
  std::lock_guard<std::mutex> lock(mutex_);
  if (writer_ || fd_ < 0) {
    out.attempts = 0;
    if (error) *error = writer_ ? "a writer channel does not read" : "telemetry page is not open";
    return TelemetryReadStatus::kNotOpen;
  }
  return read_telemetry_page(fd_, out, options, error);
}

}  // namespace kel::driver
