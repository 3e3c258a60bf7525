/*
 * Answers questions about the plug-in's recent activity by reading the end of its log and walking
 * the lines from newest to oldest. The first line that settles a question ends the walk. That
 * order carries meaning: a removal met before an addition happened after it. Parsing works on text
 * alone, and the detect functions join it to the file read.
 */
#include "observation/driver_log_parsers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace kel::driver {
namespace {

constexpr std::string_view kAddClientMark = "AddClient: pid=";
constexpr std::string_view kRemoveClientMark = "RemoveClient: pid=";
constexpr std::string_view kWriteMixMark = "WriteMix: frames=";
constexpr std::string_view kReadInputMark = "ReadInput: frames=";
constexpr uint64_t kIoFramesLimit = 65536;

// Calls visit(line) for each line of content from the last to the first until it returns true.
template <typename Visit>
void walk_log_lines_backwards(std::string_view content, Visit visit) {
  size_t end = content.size();
  while (true) {
    // For "a\nb\n" the visits are an empty line, "b", then "a". Without the test for 0, text
    // starting with a newline would make end - 1 wrap and the search start over from the back,
    // without end.
    const size_t newline = end == 0 ? std::string_view::npos : content.rfind('\n', end - 1);
    const size_t begin = newline == std::string_view::npos ? 0 : newline + 1;
    if (visit(content.substr(begin, end - begin))) return;
    if (newline == std::string_view::npos) return;
    end = newline;
  }
}

bool is_panel_process_name(std::string_view name) {
  return name.find("WebKit") != std::string_view::npos || name.find("driver-panel") != std::string_view::npos ||
         name.find("KelvaneDriverPanel") != std::string_view::npos;
}

// kNone lets the walk go on to older lines, while kTooLarge ends it.
enum class FramesRead { kNone, kValue, kTooLarge };

// Reads the decimal frame count after mark in line.
FramesRead read_frames_after(std::string_view line, std::string_view mark, uint32_t& value) {
  const size_t at = line.find(mark);
  if (at == std::string_view::npos) return FramesRead::kNone;
  uint64_t v = 0;
  for (size_t i = at + mark.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
    v = v * 10 + static_cast<uint64_t>(line[i] - '0');
    // Checked after each digit, so a long run of digits cannot overflow v. 65536 itself still
    // passes.
    if (v > kIoFramesLimit) return FramesRead::kTooLarge;
  }
  // Covers both a count of 0 and a mark with no digits after it; value is left unchanged.
  if (v == 0) return FramesRead::kNone;
  value = static_cast<uint32_t>(v);
  return FramesRead::kValue;
}

}  // namespace

std::string read_driver_log_tail(const std::string& path) {
  // O_NONBLOCK keeps the open itself from waiting on a FIFO without a writer, and O_NOFOLLOW
  // refuses a path whose last part is a symbolic link.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  std::string tail;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file tested is the file read.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    // A file of 300000 bytes is read from offset 37856, so the first line of the tail may be cut.
    uint64_t offset = size > kDriverLogTailBytes ? size - kDriverLogTailBytes : 0;
    tail.resize(static_cast<size_t>(size - offset));
    size_t got = 0;
    while (got < tail.size()) {
      const ssize_t n = pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(offset + got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // If the file shrank in the meantime, this drops the bytes that were never filled.
    tail.resize(got);
  }
  close(fd);
  return tail;
}

// The first rule whose text occurs in the name wins, case-sensitively: "com.ableton.live" with pid
// "412" gives "Ableton Live (PID 412)".
std::string format_readable_process_name(const std::string& name, const std::string& pid) {
  static constexpr std::pair<const char*, const char*> kRules[] = {
      {"ableton", "Ableton Live"}, {"logic", "Logic Pro"},       {"reaper", "REAPER"},
      {"Cubase", "Cubase"},        {"ProTools", "Pro Tools"},    {"Bitwig", "Bitwig Studio"},
  };
  std::string display = name;
  for (const auto& [needle, text] : kRules) {
    if (name.find(needle) != std::string::npos) {
      display = text;
      break;
    }
  }
  if (!pid.empty()) display += " (PID " + pid + ")";
  return display;
}

std::string parse_active_client_from_log_content(std::string_view content) {
  if (content.empty()) return kNoActiveClient;
  // Pids whose removal the walk has already passed. The transparent comparison lets count() take a
  // string_view without building a string.
  std::set<std::string, std::less<>> removed;
  std::string result;
  walk_log_lines_backwards(content, [&](std::string_view line) {
    const size_t remove_at = line.find(kRemoveClientMark);
    if (remove_at != std::string_view::npos) {
      const size_t id_begin = remove_at + kRemoveClientMark.size();
      const size_t id_end = line.find_first_of(" \t\r\n", id_begin);
      if (id_end != std::string_view::npos) removed.emplace(line.substr(id_begin, id_end - id_begin));
      return false;
    }
    const size_t add_at = line.find(kAddClientMark);
    if (add_at == std::string_view::npos) return false;
    const size_t id_begin = add_at + kAddClientMark.size();
    const size_t id_end = line.find(' ', id_begin);
    if (id_end == std::string_view::npos) return false;
    const std::string_view id = line.substr(id_begin, id_end - id_begin);
    // If 10 and 20 were added and 20 then removed, 20 is skipped here and 10 is reported. A pid
    // added again after its removal is still found, because the walk meets the newer addition
    // first.
    if (removed.count(id)) return false;
    const size_t name_at = line.find("name=", id_end);
    // The name field must begin within 10 characters of the end of the pid; otherwise the line is
    // passed over.
    if (name_at == std::string_view::npos || name_at - id_end > 10) return false;
    const size_t name_begin = name_at + 5;
    // Names may contain spaces, so the name runs up to the dev field or, without one, to the end
    // of the line.
    size_t name_end = line.find(" dev=", name_begin);
    if (name_end == std::string_view::npos) name_end = line.find_first_of("\r\n", name_begin);
    if (name_end == std::string_view::npos) name_end = line.size();
    const std::string_view name = line.substr(name_begin, name_end - name_begin);
    // Skipping the panel lets the walk reach an older client that is still attached.
    if (is_panel_process_name(name)) return false;
    result = format_readable_process_name(std::string(name), std::string(id));
    return true;
  });
  return result.empty() ? std::string(kNoActiveClient) : result;
}

std::string detect_active_client_from_log(const std::string& path) {
  return parse_active_client_from_log_content(read_driver_log_tail(path));
}

uint32_t parse_io_frames_from_log_content(std::string_view content) {
  uint32_t result = 0;
  walk_log_lines_backwards(content, [&](std::string_view line) {
    // Both texts must be on the same line. With no client remaining, older frame counts no longer
    // apply, so the walk ends with 0.
    if (line.find("stop_client") != std::string_view::npos && line.find("remaining=0") != std::string_view::npos) {
      result = 0;
      return true;
    }
    for (const std::string_view mark : {kWriteMixMark, kReadInputMark}) {
      uint32_t value = 0;
      switch (read_frames_after(line, mark, value)) {
        case FramesRead::kTooLarge:
          // Stops at 0 instead of falling back to an older, smaller count.
          result = 0;
          return true;
        case FramesRead::kValue:
          result = value;
          return true;
        case FramesRead::kNone:
          break;
      }
    }
    return false;
  });
  return result;
}

uint32_t detect_io_frames_from_log(const std::string& path) {
  return parse_io_frames_from_log_content(read_driver_log_tail(path));
}

}  // namespace kel::driver
