#pragma once
// A package file opened for reading as a byte source: never through a symbolic link, regular
// files only.
#include <cstdint>
#include <string>

#include "modules/package_reader.h"

namespace kel::modules {

class PackageFileSource {
 public:
  PackageFileSource() = default;
  ~PackageFileSource();
  PackageFileSource(const PackageFileSource&) = delete;
  PackageFileSource& operator=(const PackageFileSource&) = delete;

  // Opens the file at the UTF-8 path; false when it is missing, a link, not a regular file or unreadable.
  bool open(const std::string& path);
  // The file's size at opening.
  uint64_t size() const { return size_; }
  // A reader over the open file (valid while this object lives); returns 0 at the end or on error.
  const PackageReader& reader() const { return reader_; }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
  PackageReader reader_;
};

}  // namespace kel::modules
