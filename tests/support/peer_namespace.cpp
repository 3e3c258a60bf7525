/*
 * Runs a helper script that makes a network namespace and keeps the process id it prints, then
 * starts this same executable inside that namespace through nsenter. Setup failures raise no
 * error: holder_ or pid_ stays non-positive and later steps do nothing. The far process is told to
 * end by closing the pipe on its standard input.
 */
#include "tests/support/peer_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

extern char** environ;

namespace kel::test {

PeerNamespace::PeerNamespace(const std::string& near_name) : holder_(-1), near_name_(near_name) {
  // The name goes unquoted into a shell command, so any other character stops here, with holder_
  // still -1.
  for (const char c : near_name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return;
  if (near_name.empty()) return;
  const std::string script = std::string(KEL_SOURCE_DIR) + "/tests/netns-peer " + near_name;
  FILE* out = ::popen(script.c_str(), "r");
  if (out == nullptr) return;
  char line[64] = {};
  const bool got = std::fgets(line, sizeof line, out) != nullptr;
  const int rc = ::pclose(out);
  if (got && rc == 0) holder_ = pid_t(std::atoi(line));
}

PeerNamespace::~PeerNamespace() {
  // To kill, zero and negative ids mean process groups or every reachable process, so they must
  // not get there; atoi yields 0 for a line without a number.
  if (holder_ <= 0) return;
  ::kill(holder_, SIGTERM);
  for (int i = 0; i < 200 && if_nametoindex(near_name_.c_str()) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FarEnd::FarEnd(const PeerNamespace& peer, const std::string& mode_variable, const std::string& gtest_filter) {
  if (peer.holder() <= 0) return;
  char exe[4096] = {};
  if (::readlink("/proc/self/exe", exe, sizeof exe - 1) <= 0) return;
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of the child, which would otherwise hold its own input
  // open and never see it end; the dup2 copy on 0 does survive exec.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  std::vector<std::string> args = {"nsenter", "-t", std::to_string(peer.holder()), "-n", "env", mode_variable + "=1",
                                   exe, "--gtest_filter=" + gtest_filter};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "nsenter", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  if (spawned != 0) {
    ::close(pipe_fds[1]);
    return;
  }
  pid_ = pid;
  pipe_write_ = pipe_fds[1];
}

bool FarEnd::finish(std::chrono::milliseconds limit) {
  if (pipe_write_ >= 0) {
    ::close(pipe_write_);
    pipe_write_ = -1;
  }
  if (pid_ <= 0) return false;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  // The child is checked before the clock, so a limit of 0 still collects one that has already
  // ended.
  while (!(ended = ::waitpid(pid_, &status, WNOHANG) == pid_) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

FarEnd::~FarEnd() { finish(std::chrono::milliseconds(0)); }

}  // namespace kel::test
