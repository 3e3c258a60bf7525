#pragma once
// Shared by the benchmarks against the sshd rig: where the same build's kel-box-shell lies, why
// the rig cannot run in this process, and the bare start of the reference commands.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

#include "tests/support/box_ssh_rig.h"

namespace kel::bench {

// kel-box-shell of the same build: build/tools/ beside build/bench/; empty when unknown.
inline std::string box_shell_path() {
  char exe[4096] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return {};
  std::string path = exe;
  path.resize(path.rfind('/'));
  return path.substr(0, path.rfind('/')) + "/tools/kel-box-shell";
}

// Why the rig cannot run here (outside tests/netns-run, no root, sshd or peer namespace); empty when it can.
inline std::string box_rig_unavailable(const kel::test::PeerNamespace& peer) {
  const char* netns = std::getenv("KEL_NETNS");
  if (!netns || std::string(netns) != "1") return "opens sockets: run inside tests/netns-run";
  return kel::test::BoxSshRig::unavailable_reason(peer);
}

// Starts args (looked up in PATH) with standard input from in_fd and standard output to out_fd
// (-1: /dev/null), standard error to /dev/null; the pid, or -1 when it did not start.
inline pid_t box_bench_spawn(const std::vector<std::string>& args, int in_fd = -1, int out_fd = -1) {
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (std::string& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  else posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  else posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a started child; its exit status, -1 when it was killed or cannot be waited for.
inline int box_bench_exit_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace kel::bench
