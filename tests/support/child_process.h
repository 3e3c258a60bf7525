#pragma once
// A process of a built tool for the end-to-end tests: started from an argument vector (no shell),
// its output in files, waited for with a time-out and killed when still running at the end; and
// the JSON report such a tool leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kel::test {

// How a child's environment and standard input differ from this process's.
struct ChildSetup {
  std::vector<std::string> extra_env;     // "NAME=value" entries added after the inherited ones
  std::vector<std::string> dropped_env;   // names of inherited variables left out
  bool stdin_from_null = false;           // standard input from /dev/null instead of inherited
};

// A child process; args[0] is a path or a name looked up in PATH. Killed when still running at the end.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& args, const std::string& out_path, const std::string& err_path,
               const ChildSetup& setup = {}) {
    std::vector<std::string> text = args;
    std::vector<char*> argv;
    for (std::string& a : text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      bool dropped = false;
      for (const std::string& name : setup.dropped_env)
        dropped = dropped || (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=');
      if (!dropped) env_text.push_back(*e);
    }
    env_text.insert(env_text.end(), setup.extra_env.begin(), setup.extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (setup.stdin_from_null) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (text.empty() || posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The process ID while the process has not been waited for; -1 after.
  pid_t pid() const { return pid_; }
  // Asks the process to end (SIGTERM); does not wait.
  void terminate() const {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
  }
  // True once the process has ended (without blocking); its exit code (128 + signal when killed by
  // one, -1 when it had to be killed here) in *code.
  bool ended(int* code) {
    if (pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
      pid_ = -1;
      exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (code) *code = exit_code_;
    return true;
  }
  // Waits at most limit; the exit code, or -1 when it had to be killed.
  int wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int code = -1;
    while (!ended(&code)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return code;
  }

 private:
  pid_t pid_ = -1;
  int exit_code_ = -1;
};

// The arguments that run command inside the namespace held by holder (nsenter -t <holder> -n ...).
inline std::vector<std::string> in_namespace(pid_t holder, const std::vector<std::string>& command) {
  std::vector<std::string> args = {"nsenter", "-t", std::to_string(holder), "-n"};
  args.insert(args.end(), command.begin(), command.end());
  return args;
}

// Waits up to limit for a file at path to appear (a tool's first report); true when it did.
inline bool wait_for_file(const std::string& path, std::chrono::milliseconds limit) {
  for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// text as JSON; when it is not, a test failure "<what> is not JSON: <reason>\n<detail>" and an
// empty object.
inline nlohmann::json parse_json_or_fail(const std::string& text, const std::string& what, const std::string& detail) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << " is not JSON: " << e.what() << "\n" << detail;
    return nlohmann::json::object();
  }
}

}  // namespace kel::test
