/*
 * Forks a child that answers its parent over one pipe: a tag byte first, then free text until end
 * of file. The parent reads until the pipe closes or the deadline passes, reaps the child either
 * way, and only then turns the tag, the text and the wait status into a SmallDiskRun. Mounting
 * happens in the child alone, after it has left the shared mount namespace, so the calls that fill
 * or remount a folder belong inside the body.
 */
#include "tests/support/small_disk.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace kel::test {
namespace {

// The timeout text sent to the report says "a minute", so the two have to change together.
constexpr int kChildDeadlineMs = 60'000;

bool write_text(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // One write only: the kernel takes an id map in a single write, so a short count is a failure
  // and not something to resume.
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return ok;
}

// Enters a mount namespace of its own whose mounts stay private; empty or why not.
std::string enter_private_mounts() {
  if (::unshare(CLONE_NEWNS) != 0) {
    // Kept because the second unshare overwrites errno, and the message should name the first
    // refusal.
    const int first = errno;
    // Without the privilege here, a user namespace of our own gives it; our ids map to themselves.
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    // Both ids are read before this call, since a new user namespace without a map shows the
    // overflow ids instead.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("cannot unshare the mount namespace: ") + std::strerror(first);
    // An unprivileged process may write gid_map only once setgroups is denied. The result is
    // ignored here: where the denial was needed and failed, the gid_map write below fails too.
    write_text("/proc/self/setgroups", "deny");
    if (!write_text("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n") ||
        !write_text("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"))
      return "cannot map the user namespace's ids";
  }
  // A new mount namespace can inherit shared propagation, through which a later tmpfs mount would
  // show up outside.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("cannot make the mounts private: ") + std::strerror(errno);
  return {};
}

// A pipe may take only part of a long text, so each turn resumes at done.
void send_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

}  // namespace

SmallDiskRun run_on_small_disk(const std::string& dir, size_t size_bytes, const std::function<std::string()>& body) {
  SmallDiskRun run;
  int pipe_fds[2];
  // Close-on-exec keeps a program started by the body from holding the write end open, which would
  // delay the parent's end of file.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.why_not = "no pipe";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    run.why_not = "no fork";
    return run;
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The first byte says whether the disk was made: 'S' skipped (the reason follows), 'R' ran.
    const std::string problem = enter_private_mounts();
    if (!problem.empty()) {
      // _exit skips the exit handlers and stdio buffers that the child copied from the parent.
      send_all(pipe_fds[1], "S" + problem);
      ::_exit(0);
    }
    const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      send_all(pipe_fds[1], std::string("Scannot mount a tmpfs: ") + std::strerror(errno));
      ::_exit(0);
    }
    // Sent before the body runs, so that a crash in the body still reads as a run. A body that
    // aborts leaves just "R": started is true, exited is false and the report is empty, so callers
    // must check exited as well as report.
    send_all(pipe_fds[1], "R");
    send_all(pipe_fds[1], body());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kChildDeadlineMs);
  char buffer[4096];
  while (true) {
    // Worked out anew on each turn, so a child that keeps writing cannot stretch the one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      text += "Rthe child did not finish within a minute";
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, size_t(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (text.empty() || text[0] == 'S') {
    run.why_not = text.empty() ? "the child said nothing" : text.substr(1);
    // A child killed by a signal before it could report a run still counts as started, so that its
    // signal is not lost.
    if (WIFSIGNALED(status)) {
      run.started = true;
      run.term_signal = WTERMSIG(status);
    }
    return run;
  }
  run.started = true;
  run.exited = WIFEXITED(status);
  run.term_signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  run.report = text.substr(1);
  return run;
}

bool fill_disk(const std::string& dir) {
  const std::string path = dir + "/.filler";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::vector<char> block(4096, 'f');
  bool full = false;
  // Whole blocks go first, then single bytes use up a rest too small for a block. Each pass stops
  // at the first refusal or after 1 << 20 writes, which is 4 GiB for the blocks, so a disk that
  // never refuses gives false and not an endless loop.
  for (size_t chunk : {block.size(), size_t(1)}) {
    for (int i = 0; i < 1 << 20; ++i) {
      const ssize_t n = ::write(fd, block.data(), chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == ENOSPC) {
        full = true;
        break;
      }
      if (n <= 0) break;
    }
  }
  ::close(fd);
  return full;
}

bool make_read_only(const std::string& dir) {
  // A remount replaces the mount's flags, so nosuid and nodev are named again to keep them.
  return ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr) == 0;
}

bool bring_about(DiskFault fault, const std::string& dir) {
  return fault == DiskFault::kFull ? fill_disk(dir) : make_read_only(dir);
}

const char* disk_fault_name(DiskFault fault) { return fault == DiskFault::kFull ? "full disk" : "read-only folder"; }

}  // namespace kel::test
