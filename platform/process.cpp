/*
 * Runs a child process under a time limit, collecting its output in memory or in a file.
 * run_process prepares the descriptors first, spawns the child in its own process group, then
 * loops over waiting, draining the pipe and checking for the child's end. At the time limit the
 * group gets SIGTERM, and after the grace period SIGKILL. run_process_with_files is a narrower
 * front to it that reduces the result to one number. Failures before the start come back as
 * started unset with a text in error.
 */
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/fd_write.h"

extern char** environ;

namespace kel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor at the end of its scope.
struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    // Marks it closed, so a reset before the end of the scope isn't followed by a second close of
    // a number that may be in use again.
    fd = -1;
  }
};

// An entry without "=" is taken whole as the name, because find then returns npos.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> out;
  if (!options.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      const std::string name = name_of(entry);
      // An inherited entry gives way to one of the same name in options.env; otherwise the child
      // would get both. With PATH=/usr/bin inherited and PATH=/bin given, only PATH=/bin is passed
      // on.
      bool replaced = std::any_of(options.env.begin(), options.env.end(),
                                  [&](const std::string& o) { return name_of(o) == name; });
      if (!replaced) out.push_back(std::move(entry));
    }
  }
  out.insert(out.end(), options.env.begin(), options.env.end());
  return out;
}

// Appends what the pipe holds now; false at its end (or on a read error).
bool drain(int fd, ProcessResult& result, size_t cap) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) return false;
    // With a cap of 100, 90 bytes held and 30 read, room is 10: ten bytes are kept and the output
    // is marked truncated. Reading goes on past the cap so that the child never blocks on a full
    // pipe.
    const size_t room = cap > result.output.size() ? cap - result.output.size() : 0;
    const size_t keep = std::min(room, static_cast<size_t>(n));
    result.output.append(buffer, keep);
    if (keep < static_cast<size_t>(n)) result.output_truncated = true;
  }
}

// A status of -1, set when the child's real status is unknown, matches neither test and leaves
// both fields as they were.
void record_status(int status, ProcessResult& result) {
  if (WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Gives a descriptor that turns readable when the process ends, or -1 where the system lacks the
// call; run_process then checks at short intervals.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                          const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty() || argv[0].empty()) {
    result.error = "empty argument vector";
    return result;
  }
  // Taken before the preparation, so opening files and spawning count against the limit too.
  const Clock::time_point time_limit_end = Clock::now() + time_limit;

  Fd input;
  if (options.stdin_text) {
    // The whole text goes into a memory file before the start, so the loop below never has to feed
    // the child while reading from it. The rewind is needed because the child shares the file
    // offset and would otherwise start at the end.
    input.fd = ::memfd_create("kel-child-stdin", MFD_CLOEXEC);
    if (input.fd < 0 || !write_all(input.fd, options.stdin_text->data(), options.stdin_text->size()) || ::lseek(input.fd, 0, SEEK_SET) != 0) {
      result.error = std::string("cannot prepare standard input: ") + std::strerror(errno);
      return result;
    }
  } else if (!options.stdin_path.empty()) {
    input.fd = ::open(options.stdin_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (input.fd < 0) {
      result.error = "cannot open " + options.stdin_path + ": " + std::strerror(errno);
      return result;
    }
  }
  Fd output_file;
  if (!options.output_path.empty()) {
    output_file.fd = ::open(options.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
    struct stat st {};
    // The umask may have narrowed or an older file widened the mode: the output is the user's alone.
    if (output_file.fd < 0 || ::fstat(output_file.fd, &st) != 0 || (S_ISREG(st.st_mode) && ::fchmod(output_file.fd, 0600) != 0)) {
      result.error = "cannot open " + options.output_path + ": " + std::strerror(errno);
      return result;
    }
  }
  Fd read_end, write_end;
  // An output file takes both output streams, so no pipe is made and result.output stays empty.
  if (output_file.fd < 0) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      result.error = std::string("cannot create pipe: ") + std::strerror(errno);
      return result;
    }
    read_end.fd = pipe_fds[0];
    write_end.fd = pipe_fds[1];
  }

  // The child carries out these actions in the order they are added. The dup2 steps must come
  // before the closing of descriptors from 3 up, which also closes their sources.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input.fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, input.fd, 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (output_file.fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, output_file.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, output_file.fd, 2);
  } else {
    // With a stdout_fd from the caller, only standard error reaches the pipe and result.output.
    posix_spawn_file_actions_adddup2(&actions, options.stdout_fd >= 0 ? options.stdout_fd : write_end.fd, 1);
    posix_spawn_file_actions_adddup2(&actions, write_end.fd, 2);
  }
  // Sockets, raw devices and every other descriptor this process holds stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Applies in the child before the program is loaded, so a relative argv[0] is looked up from
  // working_dir, while the input and output paths above were opened from this process's directory.
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty_mask, defaults;
  sigemptyset(&empty_mask);
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are put back to their default action; the
  // empty mask likewise undoes blocking inherited from the calling thread.
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);  // its own group, so the time limit ends its children too
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  // posix_spawn takes pointers to mutable characters, so the strings are copied; args and env must
  // stay unchanged until the call is done.
  std::vector<std::string> args = argv;
  std::vector<char*> arg_ptrs;
  for (std::string& a : args) arg_ptrs.push_back(a.data());
  arg_ptrs.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> env_ptrs;
  for (std::string& e : env) env_ptrs.push_back(e.data());
  env_ptrs.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error = ::posix_spawn(&pid, args[0].c_str(), &actions, &attr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawn_error != 0) {
    result.error = "cannot start " + argv[0] + ": " + std::strerror(spawn_error);
    return result;
  }
  result.started = true;
  // While this process held a write end, the pipe would never report its end.
  write_end.reset();
  input.reset();
  output_file.reset();
  // Lets drain return once the pipe is empty instead of blocking past the deadline.
  if (read_end.fd >= 0) ::fcntl(read_end.fd, F_SETFL, ::fcntl(read_end.fd, F_GETFL) | O_NONBLOCK);
  Fd pidfd{open_pidfd(pid)};

  bool pipe_open = read_end.fd >= 0;
  bool reaped = false;
  bool terminated = false;  // SIGTERM sent at the time limit; deadline is then the end of the grace
  Clock::time_point deadline = time_limit_end;
  int status = 0;
  while (!reaped) {
    // Rounded down to whole milliseconds, so less than 1 ms left already counts as expired.
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (remaining <= 0) {
      // Second expiry: with a limit of 5000 ms and a grace of 500 ms, SIGTERM goes out at 5 s and
      // the loop is left at about 5.5 s.
      if (terminated) break;
      terminated = true;
      result.timed_out = true;
      ::kill(-pid, SIGTERM);
      ::kill(pid, SIGTERM);
      deadline = Clock::now() + options.kill_grace;
      continue;
    }
    pollfd fds[2];
    nfds_t count = 0;
    if (pipe_open) fds[count++] = {read_end.fd, POLLIN, 0};
    if (pidfd.fd >= 0) fds[count++] = {pidfd.fd, POLLIN, 0};
    // Without a process descriptor the child's end is noticed by looking every 10 ms.
    const int wait_ms = static_cast<int>(pidfd.fd >= 0 ? std::min<long long>(remaining, 1000) : std::min<long long>(remaining, 10));
    // With the pipe at its end and no process descriptor there is nothing to poll, so it just
    // sleeps for the interval.
    const int ready = count ? ::poll(fds, count, wait_ms) : (::usleep(static_cast<useconds_t>(wait_ms) * 1000), 0);
    if (ready < 0 && errno != EINTR) break;
    // The pipe is added first, so fds[0] is the pipe whenever pipe_open is true. Once drain
    // reports its end it is no longer polled, as a hung-up pipe would wake poll at once each time.
    if (pipe_open && ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      pipe_open = drain(read_end.fd, result, options.output_cap);
    }
    // Asked on each pass whatever poll reported, so the child's end is noticed without a process
    // descriptor too.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) reaped = true;
    if (w < 0 && errno != EINTR) {
      reaped = true;  // someone else reaped it: its status is unknown
      status = -1;
    }
  }
  if (!reaped) {
    result.timed_out = true;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    // Waiting without a limit is acceptable here because SIGKILL can't be caught or ignored; the
    // wait also keeps the child from staying a zombie.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (result.timed_out) ::kill(-pid, SIGKILL);  // descendants that outlived the child's own end
  // What the child wrote before it ended; descendants that still hold the pipe are not waited for.
  if (pipe_open) drain(read_end.fd, result, options.output_cap);
  record_status(status, result);
  // A child that exits with 0 after SIGTERM still reports -1, so a cut-off run can't pass for a
  // success.
  if (result.timed_out) result.exit_status = -1;
  return result;
}

int run_process_with_files(const std::vector<std::string>& argv, const std::string& input_path,
                           const std::string& output_path, std::chrono::milliseconds time_limit) {
  if (argv.empty() || output_path.empty()) return -1;
  ProcessOptions options;
  // An empty input_path leaves the child reading /dev/null.
  options.stdin_path = input_path;
  options.output_path = output_path;
  const ProcessResult result = run_process(argv, time_limit, options);
  // Only a normal end passes on the child's own status, 0 to 255, so -1 can't be confused with it.
  if (!result.started || result.timed_out || result.signal != 0) return -1;
  return result.exit_status;
}

}  // namespace kel::platform
