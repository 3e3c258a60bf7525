#pragma once
// The module store's file-system steps on the real file system.
#include "modules/i_store_file_ops.h"

namespace kel::modules {

class PosixStoreFileOps final : public IStoreFileOps {
 public:
  // The process-wide instance that stores use when they are given none.
  static PosixStoreFileOps& instance();

  bool create_directories(const std::string& path) override;
  void remove_all(const std::string& path) override;
  bool remove_file(const std::string& path) override;
  bool copy_file(const std::string& from, const std::string& to) override;
  bool write_file(const std::string& path, const std::string& bytes, mode_t mode) override;
  bool rename(const std::string& from, const std::string& to, std::string* error = nullptr) override;
  void fsync_path(const std::string& path) override;
};

}  // namespace kel::modules
