#pragma once
// The file-system steps through which the module store changes the disk. Every change the store
// makes goes through one of these calls, so a test can stop the process between any two of them.
#include <sys/types.h>

#include <string>

namespace kel::modules {

class IStoreFileOps {
 public:
  virtual ~IStoreFileOps() = default;
  // Creates the folder with missing parents; true when it exists afterwards.
  virtual bool create_directories(const std::string& path) = 0;
  // Removes the path with everything under it; errors are ignored.
  virtual void remove_all(const std::string& path) = 0;
  // Removes one file; false when it could not be removed.
  virtual bool remove_file(const std::string& path) = 0;
  // Copies the regular file at from to to, replacing a file there; false on any failure, with no
  // partial copy left at to.
  virtual bool copy_file(const std::string& from, const std::string& to) = 0;
  // Replaces the file with the bytes, given the mode, through a flushed temporary file renamed into
  // place; false on any failure, the old file then whole.
  virtual bool write_file(const std::string& path, const std::string& bytes, mode_t mode) = 0;
  // Renames within one file system, replacing a file of the target name; false with the operating
  // system's text for the failure.
  virtual bool rename(const std::string& from, const std::string& to, std::string* error = nullptr) = 0;
  // Opens the path read-only and flushes it to disk; a path that cannot be opened is skipped.
  virtual void fsync_path(const std::string& path) = 0;
};

}  // namespace kel::modules
