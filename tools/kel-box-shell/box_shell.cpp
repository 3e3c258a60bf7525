/*
 * Answers one requested command against a state folder and returns its exit status. The command
 * line is parsed into options first; each run then logs the command, applies the exit, refuse and
 * hang faults in that order, and only after them dispatches on the first word. Listing and
 * installing both resolve release paths through box_shell_file, so they see the same files/ tree.
 * An install collects its files under staging/ and moves them into files/ once the whole payload
 * has passed its checks.
 */
#include "tools/kel-box-shell/box_shell.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "crypto/sha256.h"
#include "modules/ustar_header.h"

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
    // Only 0 means end of file. An error, such as reading a folder, clears ok so that a digest of
    // partial content is never returned.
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

// Answers in request order. A refused path or unreadable file gets no line at all, so the client
// knows it by its absence.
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

// Reads exactly n bytes of the payload; false at its end. Counts what was read against the cut.
class PayloadInput {
 public:
  PayloadInput(std::istream& in, long long cut_after) : in_(in), cut_after_(cut_after) {}
  bool read(char* buf, size_t n) {
    // Checked before reading, so a request that would cross the limit is not started: with a cut
    // of 1000, the first 512-byte block passes and the second, reaching 1024, ends the process.
    if (cut_after_ >= 0 && taken_ + (long long)n > cut_after_) {
      // _Exit runs no destructors, so the staging folder stays behind until the next install
      // clears it.
      std::fflush(nullptr);
      std::_Exit(255);  // as a dropped connection: no answer, no further byte taken
    }
    in_.read(buf, std::streamsize(n));
    taken_ += in_.gcount();
    return size_t(in_.gcount()) == n;
  }

 private:
  std::istream& in_;
  long long cut_after_;
  long long taken_ = 0;
};

int refuse_payload(std::ostream& err, const std::string& why) {
  err << "kel-box-shell: payload refused: " << why << "\n";
  return 1;
}

// Reads the ustar payload, checks every file against the digest list that comes first, and puts
// the files in place only when all of it was right.
int install(const BoxShellOptions& options, std::istream& in, std::ostream& out, std::ostream& err) {
  namespace fs = std::filesystem;
  PayloadInput input(in, options.cut_after);
  const std::string staging = options.state_dir + "/staging";
  std::error_code ec;
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  std::map<std::string, std::string> digests;
  std::vector<std::string> files;
  bool have_list = false;
  char block[512];
  for (;;) {
    if (!input.read(block, sizeof block)) return refuse_payload(err, "cut short");
    const auto* h = reinterpret_cast<const uint8_t*>(block);
    if (modules::is_zero_block(h)) {
      if (!input.read(block, sizeof block) || !modules::is_zero_block(h)) return refuse_payload(err, "no end blocks");
      break;
    }
    uint64_t size = 0;
    if (!modules::has_ustar_magic(h) || !modules::header_checksum_ok(h) || !modules::header_size(h, &size))
      return refuse_payload(err, "bad header");
    // Copied out of block now, because the padding read below overwrites it.
    const std::string path = modules::header_path(h);
    const char type = modules::header_typeflag(h);
    // The list has to come first because each later file is looked up in it on arrival.
    if (!have_list && (path != ".kel-payload.sha256" || type != '0')) return refuse_payload(err, "no digest list first");
    // Staged names are counters, so no payload path reaches the staging folder. The list takes 0,
    // is unlinked, and the first file uses 0 again.
    std::string content_file = staging + "/" + std::to_string(files.size());
    if (have_list && type == '5') {
      // box_shell_file refuses a trailing slash, so a/b/ is checked as a/b. Nothing is created
      // here: folders come from the paths of installed files.
      const std::string folder = !path.empty() && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
      if (box_shell_file(options.state_dir, folder).empty()) return refuse_payload(err, "bad folder " + path);
      continue;
    }
    if (type != '0') return refuse_payload(err, "unexpected entry type");
    // Refused before its content is read, so an unlisted file is never staged.
    if (have_list && (box_shell_file(options.state_dir, path).empty() || !digests.count(path)))
      return refuse_payload(err, "unlisted file " + path);
    std::ofstream content(content_file, std::ios::binary);
    driver::flash::Sha256State sha;
    driver::flash::sha256_init(sha);
    std::string list_text;
    std::vector<char> buf(65536);
    for (uint64_t left = size; left > 0;) {
      const size_t n = size_t(std::min<uint64_t>(left, buf.size()));
      if (!input.read(buf.data(), n)) return refuse_payload(err, "cut short");
      driver::flash::sha256_update(sha, buf.data(), n);
      if (!have_list) list_text.append(buf.data(), n);
      content.write(buf.data(), std::streamsize(n));
      left -= n;
    }
    // Content is padded to whole 512-byte blocks: 1000 bytes leave 488 in the last block, so 24
    // follow; 1024 bytes need none.
    const size_t pad = size_t((512 - size % 512) % 512);
    if (pad && !input.read(block, pad)) return refuse_payload(err, "cut short");
    content.close();
    if (!content) return refuse_payload(err, "cannot stage " + path);
    if (!have_list) {
      have_list = true;
      size_t start = 0;
      while (start < list_text.size()) {
        size_t end = list_text.find('\n', start);
        if (end == std::string::npos) end = list_text.size();
        const std::string line = list_text.substr(start, end - start);
        // 64 digest digits, two spaces and at least one path character make 67, so a blank line is
        // refused as well.
        if (line.size() < 67 || line.compare(64, 2, "  ") != 0) return refuse_payload(err, "bad digest list");
        digests[line.substr(66)] = line.substr(0, 64);
        start = end + 1;
      }
      ::unlink(content_file.c_str());
      continue;
    }
    if (driver::flash::sha256_final_hex(sha) != digests[path]) return refuse_payload(err, "digest mismatch " + path);
    files.push_back(path);
  }
  // Each staged file was found in the list, so a smaller count means listed files never arrived.
  if (files.size() != digests.size()) return refuse_payload(err, "files missing from the payload");
  // Nothing under files/ has been touched up to this point.
  for (size_t i = 0; i < files.size(); ++i) {
    const fs::path target = box_shell_file(options.state_dir, files[i]);
    fs::create_directories(target.parent_path(), ec);
    fs::rename(staging + "/" + std::to_string(i), target, ec);
    if (ec) return refuse_payload(err, "cannot install " + files[i]);
  }
  fs::remove_all(staging, ec);
  append_log(options.state_dir, "installed " + std::to_string(files.size()));
  if (options.noise) out << "stagebox: installed\n";
  return 0;
}

}  // namespace

// Judges the text alone, part by part: a/../b, a//b and a/ all give an empty result, while a/b
// gives state_dir/files/a/b.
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
  // System calls stop at a NUL, so the path opened would differ from the one checked.
  if (release_path.find('\0') != std::string::npos) return {};
  return state_dir + "/files/" + release_path;
}

bool parse_box_shell_options(int argc, const char* const* argv, BoxShellOptions& options, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    bool module_option = false;
    // Module options are tried first and may advance i past their value; a false return means a
    // missing value, not an unknown option.
    if (!parse_box_shell_module_option(argc, argv, i, options.modules, module_option, error)) return false;
    if (module_option) continue;
    if (arg == "--noise") {
      options.noise = true;
    } else if ((arg == "--state" || arg == "--refuse" || arg == "--hang" || arg == "--exit" || arg == "--hang-seconds" ||
                arg == "--cut-after") &&
               !has_value) {
      // Caught here for all six options that take a value, so the branches below can read the next
      // argument without a bounds check.
      error = arg + " needs a value";
      return false;
    } else if (arg == "--state") {
      options.state_dir = argv[++i];
    } else if (arg == "--refuse") {
      options.refuse.insert(argv[++i]);
    } else if (arg == "--hang") {
      options.hang.insert(argv[++i]);
    } else if (arg == "--cut-after") {
      char* end = nullptr;
      options.cut_after = std::strtoll(argv[++i], &end, 10);
      if (*end != '\0' || options.cut_after < 0) {
        error = "--cut-after needs a byte count";
        return false;
      }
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
  // Logged before the faults, so refused and hanging commands show up as well.
  append_log(options.state_dir, command);
  // Without a space find gives npos and the whole command is the word. Faults therefore match
  // module-remove whatever id follows.
  const std::string word = command.substr(0, command.find(' '));
  // Tests presence, not the value, so --exit 0 also stops every command here.
  if (options.exit_status) return *options.exit_status;
  if (options.refuse.count(word)) {
    err << "kel-box-shell: " << word << " refused by this box\n";
    return 1;
  }
  if (options.hang.count(word)) {
    std::this_thread::sleep_for(options.hang_time);
    return 1;
  }
  if (is_module_command(word))
    return run_module_command(options.state_dir, options.noise, options.modules, command, in, out, err);
  if (word == "manifest") return manifest(options, in, out);
  if (word == "install") return install(options, in, out, err);
  if (word == "discard") {
    // Swallows standard input to its end: the far end of a bare pipe, for timing the transfer alone.
    char block[1 << 16];
    // A short last block sets failbit but still has a byte count: 100000 bytes arrive as 65536,
    // then 34464, and the next read of 0 ends the loop.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
    }
    return 0;
  }
  if (word == "reboot") {
    // The request is only recorded; nothing restarts.
    append_log(options.state_dir, "reboot requested");
    if (options.noise) out << "stagebox: rebooting\n";
    return 0;
  }
  err << "kel-box-shell: unknown command: " << command << "\n";
  return 127;
}

}  // namespace kel::tools
