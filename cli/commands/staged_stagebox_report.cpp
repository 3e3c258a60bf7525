/*
 * Splits a report body into one file per long member inside a hidden folder, then hands that
 * folder over for publishing. write() feeds the JSON stream, which reports back through append()
 * and discard() with an index into kReportMembers: a member with a file name goes through a buffer
 * to disk, one without stays in memory. Callers go open, write, finish, publish. The first failure
 * stays in failure_; after it, file-backed bytes are dropped and publish() refuses, while short
 * members are still collected.
 */
#include "cli/commands/staged_stagebox_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace kel::cli {
namespace {

// The staged name of a fallback member's file, beside the file it may become.
constexpr std::string_view kFallbackSuffix = ".fallback";

// One write may take only part of the bytes or be interrupted by a signal, so the loop resumes at
// the first unwritten byte.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

StagedStageboxReport::StagedStageboxReport(const std::string& root)
    : root_(root.empty() ? stagebox_report_root() : root), stream_(kReportMemberNames, *this) {}

StagedStageboxReport::~StagedStageboxReport() {
  close_files();
  if (!staging_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
  }
}

bool StagedStageboxReport::open(std::string* error) {
  std::string why;
  staging_ = make_report_staging_folder(root_, &why);
  if (staging_.empty()) {
    note_failure(why);
    if (error) *error = why;
    return false;
  }
  return true;
}

void StagedStageboxReport::write(std::string_view piece) { stream_.write(piece); }

// A fallback member gets its own staged name, so it can arrive before or after its main member
// without touching that file; finish() picks between them.
std::string StagedStageboxReport::path_of(size_t index) const {
  std::string path = staging_ + "/" + std::string(kReportMembers[index].file);
  if (kReportMembers[index].fallback) path += kFallbackSuffix;
  return path;
}

void StagedStageboxReport::note_failure(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

void StagedStageboxReport::append(size_t index, std::string_view bytes) {
  if (kReportMembers[index].file.empty()) {
    std::string& text = short_members_[index];
    // With 65,530 bytes held, a 10-byte piece adds only its first 6; at the limit the count is 0
    // and nothing is added.
    text.append(bytes.substr(0, kShortMemberMaxBytes - std::min(text.size(), kShortMemberMaxBytes)));
    return;
  }
  if (staging_.empty() || !failure_.empty() || bytes.empty()) return;
  TextFile& file = files_[index];
  if (file.fd < 0) {
    const std::string path = path_of(index);
    // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
    // at this path.
    file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file.fd < 0) {
      note_failure("cannot create " + path + ": " + std::strerror(errno));
      return;
    }
    file.buffer.reserve(kWriteBufferBytes);
  }
  file.bytes += bytes.size();
  if (file.buffer.size() + bytes.size() <= kWriteBufferBytes) {
    file.buffer.append(bytes);
    return;
  }
  // Older buffered bytes must reach the file before this piece to keep the text in order. With
  // 60,000 bytes waiting, a 10,000-byte piece flushes them and then waits itself; a piece of
  // 65,536 or more is written directly.
  if (!flush(file)) return;
  if (bytes.size() >= kWriteBufferBytes) {
    if (!write_all(file.fd, bytes)) note_failure("cannot write " + path_of(index) + ": " + std::strerror(errno));
    return;
  }
  file.buffer.append(bytes);
}

void StagedStageboxReport::discard(size_t index) {
  if (kReportMembers[index].file.empty()) {
    short_members_[index].clear();
    return;
  }
  TextFile& file = files_[index];
  file.buffer.clear();
  file.bytes = 0;
  // ftruncate leaves the file offset where it was, so without the seek the next write would leave
  // a gap of zero bytes at the front.
  if (file.fd >= 0 && (::ftruncate(file.fd, 0) != 0 || ::lseek(file.fd, 0, SEEK_SET) != 0))
    note_failure("cannot truncate " + path_of(index) + ": " + std::strerror(errno));
}

bool StagedStageboxReport::flush(TextFile& file) {
  if (file.buffer.empty()) return true;
  if (!write_all(file.fd, file.buffer)) {
    note_failure("cannot write " + staging_ + ": " + std::strerror(errno));
    return false;
  }
  file.buffer.clear();
  return true;
}

void StagedStageboxReport::close_files() {
  for (TextFile& file : files_) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    file.buffer.clear();
    file.buffer.shrink_to_fit();
  }
}

std::optional<StageboxReport> StagedStageboxReport::finish() {
  // The closing work runs once, since publish() calls this again; the short members are gathered
  // anew on each call.
  if (!finished_) {
    finished_ = true;
    stream_.finish();
    for (size_t i = 0; i < kMembers; ++i) {
      TextFile& file = files_[i];
      if (file.fd < 0) continue;
      // A member whose text was discarded or never refilled leaves no empty file, so the checks
      // below and in publishing see it as absent.
      if (file.bytes == 0) {
        ::unlink(path_of(i).c_str());
      } else if (flush(file) && ::fsync(file.fd) != 0) {
        note_failure("cannot sync " + path_of(i) + ": " + std::strerror(errno));
      }
    }
    close_files();
    // A fallback member's file takes the place of its main member's file only when that is empty.
    for (size_t i = 0; i < kMembers && !staging_.empty(); ++i) {
      if (!kReportMembers[i].fallback || files_[i].bytes == 0) continue;
      const std::string main = staging_ + "/" + std::string(kReportMembers[i].file);
      struct stat st {};
      // Empty files are already unlinked, so a main file found here has text and the fallback is
      // dropped.
      if (::lstat(main.c_str(), &st) == 0) {
        ::unlink(path_of(i).c_str());
      } else if (::rename(path_of(i).c_str(), main.c_str()) != 0) {
        note_failure("cannot rename " + path_of(i) + ": " + std::strerror(errno));
      }
    }
  }
  StageboxReport report;
  for (size_t i = 0; i < kMembers; ++i)
    if (kReportMembers[i].file.empty()) report.*kReportMembers[i].field = short_members_[i];
  return finish_stagebox_report(std::move(report));
}

std::string StagedStageboxReport::publish(const StageboxReport& report, StoreTime now, std::string* error) {
  finish();
  if (staging_.empty() || !failure_.empty()) {
    if (error) *error = failure_.empty() ? "the report was not staged" : failure_;
    return {};
  }
  // Ownership of the folder passes to publish_staged_report, which removes it on failure. Clearing
  // staging_ keeps the destructor from deleting a published report.
  std::string staging = std::move(staging_);
  staging_.clear();
  return publish_staged_report(staging, report, root_, now, error);
}

}  // namespace kel::cli
