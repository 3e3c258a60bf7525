#include "tools/kel-box-shell/box_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "crypto/sha256.h"

namespace kel::tools {
namespace {

// The digest text of a regular file; empty when it cannot be read.
std::string file_sha256(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  driver::flash::Sha256State state;
  driver::flash::sha256_init(state);
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    driver::flash::sha256_update(state, buf, size_t(n));
  }
  ::close(fd);
  return ok ? driver::flash::sha256_final_hex(state) : std::string();
}

void append_log(const std::string& state_dir, const std::string& line) {
  std::ofstream log(state_dir + "/commands.log", std::ios::app | std::ios::binary);
  log << line << '\n';
}

bool parse_int(const char* text, int& value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0 || v > 255) return false;
  value = int(v);
  return true;
}

int manifest(const BoxShellOptions& options, std::istream& in, std::ostream& out) {
  if (options.noise) out << "stagebox: manifest follows\nshort line\n" << std::string(70, 'x') << "\n";
  std::string path;
  while (std::getline(in, path)) {
    if (!path.empty() && path.back() == '\r') path.pop_back();
    const std::string file = box_shell_file(options.state_dir, path);
    if (file.empty()) continue;
    const std::string digest = file_sha256(file);
    if (!digest.empty()) out << digest << "  " << path << "\n";
  }
  if (options.noise) out << "stagebox: done\n";
  return 0;
}

}  // namespace

std::string box_shell_file(const std::string& state_dir, const std::string& release_path) {
  if (release_path.empty() || release_path.front() == '/' || release_path.back() == '/') return {};
  size_t start = 0;
  for (;;) {
    const size_t slash = release_path.find('/', start);
    const std::string part = release_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return {};
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (release_path.find('\0') != std::string::npos) return {};
  return state_dir + "/files/" + release_path;
}

bool parse_box_shell_options(int argc, const char* const* argv, BoxShellOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--noise") {
      options.noise = true;
    } else if ((arg == "--state" || arg == "--refuse" || arg == "--hang" || arg == "--exit" || arg == "--hang-seconds") &&
               !has_value) {
      error = arg + " needs a value";
      return false;
    } else if (arg == "--state") {
      options.state_dir = argv[++i];
    } else if (arg == "--refuse") {
      options.refuse.insert(argv[++i]);
    } else if (arg == "--hang") {
      options.hang.insert(argv[++i]);
    } else if (arg == "--exit" || arg == "--hang-seconds") {
      int value = 0;
      if (!parse_int(argv[++i], value)) {
        error = arg + " needs a number from 0 to 255";
        return false;
      }
      if (arg == "--exit") options.exit_status = value;
      else options.hang_time = std::chrono::seconds(value);
    } else {
      error = "unknown option " + arg;
      return false;
    }
  }
  if (options.state_dir.empty()) {
    error = "--state DIR is required";
    return false;
  }
  return true;
}

int run_box_shell(const BoxShellOptions& options, const std::string& command, std::istream& in, std::ostream& out,
                  std::ostream& err) {
  append_log(options.state_dir, command);
  const std::string word = command.substr(0, command.find(' '));
  if (options.exit_status) return *options.exit_status;
  if (options.refuse.count(word)) {
    err << "kel-box-shell: " << word << " refused by this box\n";
    return 1;
  }
  if (options.hang.count(word)) {
    std::this_thread::sleep_for(options.hang_time);
    return 1;
  }
  if (word == "manifest") return manifest(options, in, out);
  if (word == "reboot") {
    append_log(options.state_dir, "reboot requested");
    if (options.noise) out << "stagebox: rebooting\n";
    return 0;
  }
  err << "kel-box-shell: unknown command: " << command << "\n";
  return 127;
}

}  // namespace kel::tools
