/*
 * Runs commands on a box over ssh and turns their output into structured results. Each command
 * gets its own temporary output file, which is read after the run and deleted before the reply is
 * parsed. Pushing a peer configuration adds a second temporary file that feeds the command's
 * standard input. Failures before the run are reported in the same result type as those of the
 * command.
 */
#include "panel/modules/box_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "panel/flash/box_ssh_argv.h"
#include "panel/modules/box_reply.h"

namespace kel::driver::modules {
namespace {

// The address as it may stand in a file name: letters, digits, '.', ':' and '-' only.
std::string name_part(const std::string& text) {
  // Each other byte becomes an underscore, so "a/b%c" gives "a_b_c" and the text cannot add a
  // folder to the path.
  std::string out;
  for (const char c : text) {
    const bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == ':' || c == '-';
    out += plain ? c : '_';
  }
  return out;
}

// Creates a fresh private file (0600, O_EXCL) named prefix + random + suffix in dir; its path, or
// empty with error filled.
std::string create_private_file(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                int* fd_out, std::string* error) {
  std::string path = dir + "/" + prefix + "XXXXXX" + suffix;
  // mkostemps overwrites the six X's in place, so path then holds the real name; the suffix length
  // tells it where they end.
  const int fd = ::mkostemps(path.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "не удалось создать временный файл в «" + dir + "»: " + std::strerror(errno);
    return {};
  }
  // A caller that passes fd_out owns the open descriptor and must close it; otherwise only the
  // name is kept.
  if (fd_out != nullptr)
    *fd_out = fd;
  else
    ::close(fd);
  return path;
}

// The end of the file (at most kBoxOutputReadBytes), read without following a link.
std::string read_output(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return {};
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t size = st.st_size;
    const off_t start = size > off_t(kBoxOutputReadBytes) ? size - off_t(kBoxOutputReadBytes) : 0;
    if (::lseek(fd, start, SEEK_SET) == start) {
      char buffer[65536];
      // The file may still grow after its size was taken, so the loop has its own bound. It can
      // overshoot by less than one buffer, and the erase below then keeps just the last bytes.
      while (text.size() < kBoxOutputReadBytes) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
      }
      if (text.size() > kBoxOutputReadBytes) text.erase(0, text.size() - kBoxOutputReadBytes);
    }
  }
  ::close(fd);
  return text;
}

}  // namespace

std::string module_temp_dir(const Platform& platform) {
  if (!platform.temp_dir.empty()) return platform.temp_dir;
  std::error_code ec;
  // The error_code form does not throw for an unusable system folder; /tmp is used in that case.
  const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
  return ec ? std::string("/tmp") : system.string();
}

BoxCommandResult run_box_command(const Platform& platform, const std::string& ip, const std::string& command,
                                 const std::string& stdin_path, std::chrono::milliseconds time_limit) {
  BoxCommandResult result;
  std::string error;
  const std::vector<std::string> argv = kel::driver::flash::box_ssh_argv(ip, command, &error);
  if (argv.empty()) {
    result.state = kBoxUnreachable;
    result.detail = error;
    return result;
  }
  const std::string dir = module_temp_dir(platform);
  std::error_code ec;
  // An error here is ignored because creating the file in a missing folder fails next and gives
  // the reason.
  std::filesystem::create_directories(dir, ec);
  const std::string output = create_private_file(dir, "kel-modules-" + name_part(ip) + "-", ".txt", nullptr, &error);
  if (output.empty()) {
    result.state = kBoxUnreachable;
    result.detail = error;
    return result;
  }
  // The status stays -1 when the platform supplies neither runner, and the still empty output is
  // then read as the reply.
  int status = -1;
  // The runner that takes a time limit is preferred; the plain one gets no limit from here.
  if (platform.run_within)
    status = platform.run_within(argv, stdin_path, output, time_limit);
  else if (platform.run)
    status = platform.run(argv, stdin_path, output);
  const std::string text = read_output(output);
  ::unlink(output.c_str());
  return read_box_reply(text, status);
}

BoxInventory query_box_modules(const Platform& platform, const std::string& ip) {
  return inventory_from_result(ip, run_box_command(platform, ip, "module-list", ""));
}

bool push_peer_config(const Platform& platform, const std::string& ip, const std::string& id,
                      const nlohmann::json& config) {
  const std::string dir = module_temp_dir(platform);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string error;
  int fd = -1;
  const std::string path =
      create_private_file(dir, "kel-modpeer-" + name_part(ip) + "-" + name_part(id) + "-", ".json", &fd, &error);
  if (path.empty()) return false;
  // The replace handler substitutes invalid UTF-8 in the configuration, where the default handler
  // would throw.
  const std::string text = config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  // close stands first so that the descriptor is released even after a short write; its own
  // failure also counts as an incomplete file.
  const bool complete = ::close(fd) == 0 && written == text.size();
  if (!complete) {
    ::unlink(path.c_str());
    return false;
  }
  // The file must outlive this call, since the command reads it as standard input.
  const BoxCommandResult result = run_box_command(platform, ip, "module-config-set " + id, path);
  ::unlink(path.c_str());
  if (!result.ok) return false;
  // result.ok says only that a JSON object came back; success also needs its "ok" member to be the
  // boolean true. The type is tested first because get<bool> throws on another type.
  const auto ok = result.reply.find("ok");
  return ok != result.reply.end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace kel::driver::modules
