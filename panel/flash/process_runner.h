#pragma once
// The panel's process runner: a program from its argument vector with standard input from a file
// and its output and errors in one private file, within a time limit; and the box commands' limits.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kel::driver::flash {

// Time limits of the box commands: a box that accepts and never answers is given up at these.
inline constexpr std::chrono::milliseconds kBoxCommandTimeLimit{std::chrono::seconds(60)};   // manifest, reboot
inline constexpr std::chrono::milliseconds kBoxInstallTimeLimit{std::chrono::minutes(30)};  // install
// The limit of run_process, which knows nothing of the command it runs: the longest box command's.
inline constexpr std::chrono::milliseconds kProcessRunnerTimeLimit = kBoxInstallTimeLimit;

// Runs argv[0] (no PATH search, no shell) with standard input from stdin_path (the null device
// when empty) and standard output and error into output_path (created 0600, truncated); the exit
// status, or -1 when the vector is empty, a file cannot be opened, the program does not start, a
// signal ends it or it runs past kProcessRunnerTimeLimit (SIGTERM, then SIGKILL 2 s later).
int run_process(const std::vector<std::string>& argv, const std::string& stdin_path, const std::string& output_path);
// The same with the time limit given.
int run_process_within(const std::vector<std::string>& argv, const std::string& stdin_path,
                       const std::string& output_path, std::chrono::milliseconds time_limit);

// The end of a command's output for an error text: output_tail of the output with at most 600
// bytes, so the text is valid UTF-8.
std::string box_output_tail(std::string_view output);
// box_output_tail of the file's last MiB; empty when the file is missing or unreadable.
std::string read_output_tail(const std::string& path);

// The error text of a box command that failed: what + " (код " + status + ")", followed by ": " and
// the output's tail when that says anything.
std::string box_command_failure_text(const std::string& what, int status, const std::string& tail);
// box_command_failure_text with read_output_tail of the command's output file.
std::string box_command_failure(const std::string& what, int status, const std::string& output_path);

}  // namespace kel::driver::flash
