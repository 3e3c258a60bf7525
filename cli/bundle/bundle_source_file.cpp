/*
 * Opens one bundle source by descriptor and produces the text the archive stores for it. open()
 * has to return kOpen before the size, the time or the reading methods mean anything, because they
 * rest on the descriptor and size it stores. A small file can be read whole through read_at(); for
 * one over the entry limit cut_content() scans the part that will be lost for lines worth keeping
 * and puts them before the tail.
 */
#include "cli/bundle/bundle_source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cli/bundle/bundle_manifest.h"
#include "common/text/lifecycle_filter.h"

namespace kel::cli {
namespace {

constexpr size_t kReadBlock = 64 * 1024;

bool is_head_line(const std::string& line) {
  return line.find("driver log started === build=") != std::string::npos ||
         line.find("Version: ") != std::string::npos;
}

}  // namespace

BundleSourceFile::~BundleSourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

BundleSourceFile::Status BundleSourceFile::open(const std::string& path) {
  if (fd_ >= 0) ::close(fd_);
  // A link at the end of the path fails with ELOOP instead of being followed, and O_NONBLOCK keeps
  // a FIFO without a writer from holding up the call.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::kMissing;
    if (errno == ELOOP || errno == ENXIO) return Status::kNotRegular;
    struct stat link_st {};
    // lstat looks at the path itself: a regular file without read permission gives kOpenFailed,
    // another kind of file kNotRegular.
    if (::lstat(path.c_str(), &link_st) != 0) return Status::kMissing;
    return S_ISREG(link_st.st_mode) ? Status::kOpenFailed : Status::kNotRegular;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Status::kStatFailed;
  if (!S_ISREG(st.st_mode)) return Status::kNotRegular;
  size_ = static_cast<uint64_t>(st.st_size);
  mtime_ = st.st_mtime;
  return Status::kOpen;
}

std::string BundleSourceFile::read_at(uint64_t offset, uint64_t length) const {
  std::string out;
  if (fd_ < 0) return out;
  out.resize(length);
  uint64_t done = 0;
  while (done < length) {
    // pread takes its own offset and leaves no file position behind, so calls may come in any
    // order.
    const ssize_t n = ::pread(fd_, out.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<uint64_t>(n);
  }
  out.resize(done);
  return out;
}

std::string BundleSourceFile::cut_content(uint32_t* pinned_lines) const {
  // The size must be above the entry limit, otherwise this unsigned subtraction wraps.
  const uint64_t omitted = size_ - kBundleEntryMaxBytes;
  std::string head_line;
  bool have_head = false;
  std::string pinned;
  uint32_t pinned_count = 0;

  // Lines are scanned while they start inside the omitted part; a line is held only up to the
  // pinned budget, and a longer one is read through and passed over.
  std::string line;
  bool line_too_long = false;
  uint64_t pos = 0;
  uint64_t line_start = 0;
  bool scanning = true;
  // Judges a finished line. A later head line replaces an earlier one, while a lifecycle line is
  // kept only if it still fits the budget with its line feed, so a shorter one further on may fit
  // after a long one did not.
  auto finish_line = [&] {
    if (!line_too_long) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (is_head_line(line)) {
        head_line = line;
        have_head = true;
      } else if (kel::driver::is_lifecycle_line(line.c_str()) &&
                 pinned.size() + line.size() + 1 <= kBundlePinnedLinesMaxBytes) {
        pinned += line;
        pinned += '\n';
        ++pinned_count;
      }
    }
    line.clear();
    line_too_long = false;
  };
  std::string block;
  while (scanning && pos < size_) {
    block = read_at(pos, kReadBlock);
    if (block.empty()) break;
    for (size_t i = 0; i < block.size(); ++i) {
      const char c = block[i];
      if (c == '\n') {
        finish_line();
        line_start = pos + i + 1;
        // The scan stops only between lines: with 50 bytes omitted, a line running from byte 45 to
        // 60 is still judged whole.
        if (line_start >= omitted) {
          scanning = false;
          break;
        }
        continue;
      }
      if (line_too_long) continue;
      if (line.size() >= kBundlePinnedLinesMaxBytes) {
        line_too_long = true;
        line.clear();
        continue;
      }
      line += c;
    }
    pos += block.size();
  }
  if (scanning && (!line.empty() || line_too_long)) finish_line();

  std::string head;
  if (have_head) head = head_line + "\n";
  head += pinned;
  // Kept lines below the limit are paid for out of the tail: with a limit of 1000 and 120 kept
  // bytes the tail is 880, and only the marker goes on top.
  const uint64_t tail_length = head.size() >= kBundleEntryMaxBytes ? kBundleEntryMaxBytes
                                                                   : kBundleEntryMaxBytes - head.size();
  std::string content = "[kelvane-audio: first " + std::to_string(omitted) + " bytes of " + std::to_string(size_) +
                        " omitted, the tail follows]\n";
  content += head;
  content += read_at(size_ - tail_length, tail_length);
  if (pinned_lines) *pinned_lines = pinned_count + (have_head ? 1 : 0);
  return content;
}

}  // namespace kel::cli
