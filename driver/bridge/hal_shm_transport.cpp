/*
 * Opens, checks and maps a named POSIX shared-memory object, then hands the mapping to the ring
 * that carries the audio. The owner removes its leftover object, creates a new one and writes the
 * header, while the other side opens what exists and checks it before mapping, so the owner has to
 * initialise first. When a step fails, init runs cleanup, which is why the steps return without
 * releasing the new descriptor or mapping themselves.
 */
#include "driver/bridge/hal_shm_transport.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kel {
namespace {

// shm_open never follows a symbolic link planted at the name.
constexpr int kNoFollow = O_NOFOLLOW;

bool fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

std::string errno_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Empty when name is a usable shared-memory object name, else why not.
std::string name_problem(const std::string& name) {
  if (name.size() < 2 || name[0] != '/') return "shared memory name " + name + " must start with / and name something";
  if (name.find('/', 1) != std::string::npos) return "shared memory name " + name + " holds a second /";
  if (name.size() > HALShmTransport::kMaxNameLength) return "shared memory name " + name + " is longer than 31 bytes";
  // The system calls take c_str(), which would stop at an embedded NUL and open a different,
  // shorter name.
  if (name.find('\0') != std::string::npos) return "shared memory name holds a NUL byte";
  return {};
}

// Empty when the opened object is a regular object of this user, else why not.
std::string ownership_problem(int fd, const std::string& name, struct stat& st) {
  // Checking the descriptor rather than the name ties the answer to the object already opened. st
  // stays filled for init_attach, which goes on to test mode and size.
  if (::fstat(fd, &st) != 0) return errno_text("cannot stat " + name, errno);
  if (!S_ISREG(st.st_mode)) return name + " is not a shared memory object";
  if (st.st_uid != ::geteuid())
    return name + " is owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(::geteuid());
  return {};
}

}  // namespace

HALShmTransport::HALShmTransport(const std::string& name, bool owner, const std::string& name_prefix)
    : name_(name_prefix + name), owner_(owner) {}

HALShmTransport::~HALShmTransport() { cleanup(); }

bool HALShmTransport::init(std::string* error) {
  if (map_) return true;
  const std::string problem = name_problem(name_);
  if (!problem.empty()) return fail(error, problem);
  const bool ok = owner_ ? init_owner(error) : init_attach(error);
  if (!ok) cleanup();
  return ok;
}

bool HALShmTransport::init_owner(std::string* error) {
  // A leftover object of ours (an earlier owner that crashed) is replaced; anyone else's is refused.
  const int old_fd = ::shm_open(name_.c_str(), O_RDONLY | kNoFollow, 0);
  if (old_fd >= 0) {
    struct stat st {};
    const std::string problem = ownership_problem(old_fd, name_, st);
    ::close(old_fd);
    if (!problem.empty()) return fail(error, problem);
    ::shm_unlink(name_.c_str());
  } else if (errno != ENOENT) {
    const int err = errno;
    if (err == ELOOP) return fail(error, name_ + " is a symbolic link");
    if (err == EACCES) return fail(error, name_ + " exists and belongs to someone else");
    return fail(error, errno_text("cannot open " + name_, err));
  }

  // O_EXCL makes creation fail if the name has reappeared since the unlink, so an existing object
  // is not adopted.
  fd_ = ::shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR | kNoFollow, kMode);
  if (fd_ < 0) return fail(error, errno_text("cannot create " + name_, errno));
  // Set as soon as the object exists, so that cleanup removes it if a later step fails, yet leaves
  // alone an object that was refused above.
  created_ = true;
  set_close_on_exec(fd_);
  // The umask can clear bits of the mode given to shm_open; this sets it exactly.
  if (::fchmod(fd_, kMode) != 0) return fail(error, errno_text("cannot set the mode of " + name_, errno));
  // The ring's blocks are reserved before it is mapped: a store through the mapping into a block the
  // file system cannot supply would kill the process.
  int err = 0;
  // posix_fallocate returns its error instead of setting errno. It also extends the new, empty
  // object to the full 5243072 bytes, so no separate resize is needed.
  do {
    err = ::posix_fallocate(fd_, 0, off_t(HALShmRing::kMappingBytes));
  } while (err == EINTR);
  if (err != 0) return fail(error, errno_text("cannot reserve " + name_, err));
  if (!map(error)) return false;
  HALShmRing::initialize(map_);
  return ring_.attach(map_, map_size_, error);
}

bool HALShmTransport::init_attach(std::string* error) {
  fd_ = ::shm_open(name_.c_str(), O_RDWR | kNoFollow, 0);
  if (fd_ < 0) {
    const int err = errno;
    return fail(error, err == ELOOP ? name_ + " is a symbolic link" : errno_text("cannot open " + name_, err));
  }
  set_close_on_exec(fd_);
  struct stat st {};
  const std::string problem = ownership_problem(fd_, name_, st);
  if (!problem.empty()) return fail(error, problem);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(error, name_ + " is writable by other users");
  // Touching mapped pages beyond the object's end would raise SIGBUS, and map asks for the full
  // length whatever the object's size.
  if (st.st_size < off_t(HALShmRing::kMappingBytes))
    return fail(error, name_ + " holds " + std::to_string(st.st_size) + " bytes, fewer than 5243072");
  if (!map(error)) return false;
  return ring_.attach(map_, map_size_, error);
}

bool HALShmTransport::map(std::string* error) {
  void* p = ::mmap(nullptr, HALShmRing::kMappingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) return fail(error, errno_text("cannot map " + name_, errno));
  map_ = p;
  map_size_ = HALShmRing::kMappingBytes;
  return true;
}

void HALShmTransport::cleanup() {
  // The ring holds pointers into the mapping, so it lets go before munmap. Each handle is reset
  // once released, which lets the destructor run this again after a failed init.
  ring_.detach();
  if (map_) {
    ::munmap(map_, map_size_);
    map_ = nullptr;
  }
  map_size_ = 0;
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Unlinking removes only the name; a peer that has the object mapped keeps its memory until it
  // unmaps.
  if (owner_ && created_) {
    ::shm_unlink(name_.c_str());
    created_ = false;
  }
}

}  // namespace kel
