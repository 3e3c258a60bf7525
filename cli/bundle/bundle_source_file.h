#pragma once
// One bundle source opened for reading: opened once without following a link and without
// blocking, accepted only as a regular file, its size and time taken from that descriptor.
#include <cstdint>
#include <ctime>
#include <string>

namespace kel::cli {

class BundleSourceFile {
 public:
  enum class Status { kOpen, kMissing, kNotRegular, kStatFailed, kOpenFailed };

  BundleSourceFile() = default;
  BundleSourceFile(const BundleSourceFile&) = delete;
  BundleSourceFile& operator=(const BundleSourceFile&) = delete;
  ~BundleSourceFile();

  // Opens path; the status says whether it is a readable regular file (kOpen) or why not.
  Status open(const std::string& path);
  uint64_t size() const { return size_; }
  std::time_t mtime() const { return mtime_; }

  // Up to length bytes from offset; shorter when the file ends or a read fails.
  std::string read_at(uint64_t offset, uint64_t length) const;

  // The entry text of a file over the entry limit: the omission marker, the last head line and
  // the lifecycle lines of the omitted part, then the file's tail; pinned_lines counts the kept
  // lines, head included. No line is held past the pinned-line budget.
  std::string cut_content(uint32_t* pinned_lines) const;

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  std::time_t mtime_ = 0;
};

}  // namespace kel::cli
