#pragma once
// Child processes started from an argument vector (never through a shell), with their standard
// output and standard error read through one pipe (or written to one file) and a time limit after
// which the child and everything it started are ended: SIGTERM first, SIGKILL a grace period later.
// The child inherits no descriptor of this process but its three standard ones.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kel::platform {

// How a child is started besides its argument vector and time limit.
struct ProcessOptions {
  std::optional<std::string> stdin_text;  // the child's standard input; none: the null device
  std::vector<std::string> env;           // "NAME=value" entries added to (or replacing) the inherited ones
  bool clear_env = false;                 // start from an empty environment instead of the inherited one
  std::string working_dir;                // empty: this process's working folder
  size_t output_cap = 1u << 20;           // bytes of output kept; the rest is read and dropped
  int stdout_fd = -1;                     // the child's standard output when set; the pipe then
                                          // carries its standard error only
  std::string stdin_path;                 // when set (and stdin_text is not): the child's standard
                                          // input is this file; a file that cannot be opened is a
                                          // failure to start
  std::string output_path;                // when set: standard output and standard error both go to
                                          // this file (created or truncated, mode 0600, never through
                                          // a link) and the result's output stays empty
  std::chrono::milliseconds kill_grace{2000};  // SIGTERM at the time limit, SIGKILL this much later
};

// What became of a child.
struct ProcessResult {
  bool started = false;     // false: the program could not be started (error says why)
  std::string error;        // why it could not be started
  int exit_status = -1;     // 0..255 when it exited on its own, else -1
  int signal = 0;           // the signal that ended it, 0 when it exited
  bool timed_out = false;   // killed at the time limit
  bool output_truncated = false;
  std::string output;       // standard output and standard error, interleaved as written
  // True when the child started, exited by itself with status 0 and was not killed.
  bool succeeded() const { return started && !timed_out && signal == 0 && exit_status == 0; }
};

// Runs argv[0] (a path, not looked up in PATH) with the arguments argv[1..] and waits at most
// time_limit for it; a child still running then is killed with its process group. Never throws;
// an empty vector or a program that cannot be started gives started false with an error text.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds time_limit,
                          const ProcessOptions& options = {});

// Runs argv[0] (no PATH search) with standard input from input_path (the null device when empty)
// and standard output and error into output_path (created or truncated, mode 0600 whatever the
// umask, never through a link), waiting at most time_limit. The exit status; -1 when the vector is
// empty, a file cannot be opened, the program does not start, a signal ends it or the time limit does.
int run_process_with_files(const std::vector<std::string>& argv, const std::string& input_path,
                           const std::string& output_path, std::chrono::milliseconds time_limit);

}  // namespace kel::platform
